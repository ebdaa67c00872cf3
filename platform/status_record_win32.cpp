/*
 * Keeps the status record as one REG_MULTI_SZ value under a volatile registry key: writing turns
 * each line into one string of the list, and reading turns the strings back into lines. Both
 * return the registry's own error code.
 */
#include "platform/status_record.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

static const wchar_t STATUS_KEY_PATH[] = L"SYSTEM\\CurrentControlSet\\Services\\VeskanVAV\\Status";
static const wchar_t STATUS_VALUE_NAME[] = L"Record";
// Far more than a record holds.
static constexpr size_t RECORD_CHARS = 2048;

void status_record_location(char *buf, size_t cap)
{
    snprintf(buf, cap, "HKLM\\%ls, %ls", STATUS_KEY_PATH, STATUS_VALUE_NAME);
}

uint32_t status_record_write(const char *text, const wchar_t **failed_call)
{
    // One string a line; the list ends in an empty string.
    wchar_t wide[RECORD_CHARS + 2];
    // Converts at most RECORD_CHARS characters, which leaves the two spare slots of wide for the
    // list's terminators.
    utf8_to_wide(text, wide, RECORD_CHARS);
    size_t length = wcslen(wide);
    for (size_t i = 0; i < length; i++) {
        if (wide[i] == L'\n')
            wide[i] = L'\0';
    }
    // For "a=1\nb=2\n" the line breaks already end both strings, so only the list's closing empty
    // string is added, giving a=1\0b=2\0\0 in nine characters; empty text becomes two nulls.
    if (length == 0 || wide[length - 1] != L'\0')
        wide[length++] = L'\0';
    wide[length++] = L'\0';
    HKEY key = nullptr;
    // Volatile: it lives in memory only and is gone after a restart of Windows.
    LONG status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, STATUS_KEY_PATH, 0, nullptr,
                                  REG_OPTION_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS) {
        *failed_call = L"RegCreateKeyExW";
    } else {
        status = RegSetValueExW(key, STATUS_VALUE_NAME, 0, REG_MULTI_SZ,
                                reinterpret_cast<const BYTE *>(wide),
                                static_cast<DWORD>(length * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS)
            *failed_call = L"RegSetValueExW";
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS)
        SetLastError(static_cast<DWORD>(status));
    return static_cast<uint32_t>(status);
}

uint32_t status_record_read(char *text, size_t cap)
{
    text[0] = '\0';
    wchar_t wide[RECORD_CHARS + 2] = {};
    // The size is two characters short of the buffer, leaving room for the \n and the terminator
    // added below.
    DWORD size = static_cast<DWORD>(RECORD_CHARS * sizeof(wchar_t));
    DWORD type = 0;
    LONG status = RegGetValueW(HKEY_LOCAL_MACHINE, STATUS_KEY_PATH, STATUS_VALUE_NAME,
                               RRF_RT_REG_MULTI_SZ, &type, wide, &size);
    if (status != ERROR_SUCCESS)
        return static_cast<uint32_t>(status);
    // Back to lines: every string's terminator but the list's own becomes "\n".
    size_t chars = size / sizeof(wchar_t);
    // Trailing nulls go first: a=1\0b=2\0\0 shrinks to seven characters, then becomes a=1\nb=2\n.
    while (chars > 0 && wide[chars - 1] == L'\0')
        chars--;
    for (size_t i = 0; i < chars; i++) {
        if (wide[i] == L'\0')
            wide[i] = L'\n';
    }
    wide[chars] = L'\n';
    wide[chars + 1] = L'\0';
    // A list with no strings gives an empty record, not a lone line break.
    if (chars == 0)
        wide[0] = L'\0';
    wide_to_utf8(wide, text, cap);
    return 0;
}
