// Reads an event source's registration the way the event viewer does and
// renders one event with it: the message file that the source's registry key
// names, loaded as data, and FormatMessageW in the user's language.
//
//   event_source_probe SOURCE MESSAGE_ID_HEX
//
// Prints, in UTF-8, one "Name=value" line per registry value of the source
// (REG_DWORD as a decimal number, texts with their variables expanded) and
// "Text=" with the rendered event; insertion strings stay as %1, %2, ...
// Exit status 0, or 1 after a line on standard error naming the failed call.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

static const wchar_t APPLICATION_LOG[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

static void print_utf8(const wchar_t *name, const wchar_t *value)
{
    char buf[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, value, -1, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0)
        buf[0] = '\0';
    printf("%ls=%s\n", name, buf);
}

static int fail(const char *call, DWORD code)
{
    fprintf(stderr, "event_source_probe: %s failed with %lu\n", call, code);
    return 1;
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3) {
        fputs("usage: event_source_probe SOURCE MESSAGE_ID_HEX\n", stderr);
        return 2;
    }
    wchar_t key_name[512];
    swprintf(key_name, 512, L"%ls%ls", APPLICATION_LOG, argv[1]);
    DWORD message_id = wcstoul(argv[2], nullptr, 16);

    const wchar_t *names[] = {L"EventMessageFile", L"CategoryMessageFile", L"CategoryCount",
                              L"TypesSupported"};
    wchar_t message_file[MAX_PATH] = L"";
    for (const wchar_t *name : names) {
        wchar_t text[MAX_PATH];
        DWORD number = 0;
        DWORD size = sizeof text;
        DWORD type = 0;
        // RRF_RT_ANY expands REG_EXPAND_SZ, as the event viewer does.
        LSTATUS status =
            RegGetValueW(HKEY_LOCAL_MACHINE, key_name, name, RRF_RT_ANY, &type, text, &size);
        if (status != ERROR_SUCCESS)
            return fail("RegGetValueW", static_cast<DWORD>(status));
        if (type == REG_DWORD) {
            memcpy(&number, text, sizeof number);
            printf("%ls=%lu\n", name, number);
        } else {
            print_utf8(name, text);
            if (wcscmp(name, L"EventMessageFile") == 0)
                wcscpy(message_file, text);
        }
    }

    HMODULE module = LoadLibraryExW(message_file, nullptr,
                                    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (module == nullptr)
        return fail("LoadLibraryExW", GetLastError());
    wchar_t *text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             module, message_id, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    if (n == 0)
        return fail("FormatMessageW", GetLastError());
    print_utf8(L"Text", text);
    LocalFree(text);
    FreeLibrary(module);
    return 0;
}
