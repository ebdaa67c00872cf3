// The configuration key HKLM\Software\Halvirn Veskan VAV Revivirozuvu.
#include "platform/config.h"
#include "platform/alloc.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

static const wchar_t CONFIG_KEY_PATH[] = L"Software\\Halvirn Veskan VAV Revivirozuvu";

// config_store is the HKEY itself.
static HKEY to_key(config_store *store)
{
    return reinterpret_cast<HKEY>(store);
}

uint32_t config_open(config_store **store)
{
    HKEY key = nullptr;
    LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, CONFIG_KEY_PATH, 0, KEY_QUERY_VALUE, &key);
    if (status != ERROR_SUCCESS) {
        *store = nullptr;
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    *store = reinterpret_cast<config_store *>(key);
    return 0;
}

void config_close(config_store *store)
{
    if (store != nullptr)
        RegCloseKey(to_key(store));
}

// Read as wide text and converted to UTF-8: the ANSI form would give the
// bytes of the system's code page, so a path with "é" would not load.
uint32_t config_read_text(config_store *store, const char *name, char *buf, size_t cap,
                          bool *is_text)
{
    *is_text = false;
    if (cap < 2) {
        SetLastError(ERROR_MORE_DATA);
        return ERROR_MORE_DATA;
    }
    wchar_t wide_name[64];
    utf8_to_wide(name, wide_name, 64);
    wchar_t *wide = nullptr;
    char *utf8 = nullptr;
    size_t length = 0;
    DWORD type = 0;
    // cap - 1 characters, the terminator's kept back: data of cap - 1 characters
    // or more (its own terminator included) is refused rather than cut, as the
    // same number of bytes was when read as ANSI text.
    DWORD size = static_cast<DWORD>((cap - 1) * sizeof(wchar_t));
    uint32_t status = ERROR_NOT_ENOUGH_MEMORY;
    wide = static_cast<wchar_t *>(vav_malloc(cap * sizeof(wchar_t)));
    if (wide != nullptr)
        status = static_cast<uint32_t>(RegQueryValueExW(to_key(store), wide_name, nullptr, &type,
                                                        reinterpret_cast<BYTE *>(wide), &size));
    if (status == ERROR_SUCCESS) {
        wide[size / sizeof(wchar_t)] = L'\0';
        // Up to 3 bytes per UTF-16 unit; the length decides whether it fits.
        size_t utf8_cap = 3 * (size / sizeof(wchar_t)) + 1;
        utf8 = static_cast<char *>(vav_malloc(utf8_cap));
        if (utf8 == nullptr)
            status = ERROR_NOT_ENOUGH_MEMORY;
        else if ((length = wide_to_utf8(wide, utf8, utf8_cap)) > cap - 1)
            status = ERROR_MORE_DATA;
    }
    if (status == ERROR_SUCCESS) {
        memcpy(buf, utf8, length + 1);
        *is_text = type == REG_SZ;
    } else {
        buf[0] = '\0';
        SetLastError(static_cast<DWORD>(status));
    }
    free(utf8);
    free(wide);
    return status;
}

uint32_t config_prepare_text(const char *name, const char *default_value,
                             const wchar_t **failed_call)
{
    *failed_call = nullptr;
    HKEY key = nullptr;
    LONG status =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, CONFIG_KEY_PATH, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | READ_CONTROL,
                        nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        *failed_call = L"RegCreateKeyEx";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    // Only the existence and the type are asked for.
    DWORD type = 0;
    status = RegQueryValueExA(key, name, nullptr, &type, nullptr, nullptr);
    if (status == ERROR_SUCCESS && type == REG_SZ)
        return 0; // the key stays open until the process ends
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        *failed_call = L"RegQueryValueExA";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    char value[1024];
    strncpy(value, default_value, sizeof value);
    value[sizeof value - 1] = '\0';
    status = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                            static_cast<DWORD>(strlen(value) + 1));
    if (status != ERROR_SUCCESS) {
        *failed_call = L"RegSetValueExA";
        SetLastError(static_cast<DWORD>(status));
        return static_cast<uint32_t>(status);
    }
    return 0;
}

const char CONFIG_TEXT_TYPE[] = "REG_SZ";

void config_location(char *buf, size_t cap)
{
    if (cap > 0)
        snprintf(buf, cap, "HKEY_LOCAL_MACHINE\\%ls", CONFIG_KEY_PATH);
}

// The registry has no lines to get wrong.
uint32_t config_first_line_without_value(config_store *, uint32_t *line_number)
{
    *line_number = 0;
    return 0;
}
