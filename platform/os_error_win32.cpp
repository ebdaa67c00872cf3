/*
 * On Windows, the thread's last error is the system's own GetLastError value, and its texts come
 * from FormatMessageW with the system's tables in the user's language.
 */
#include "platform/os_error.h"

#include <windows.h>

const uint32_t OS_ERROR_NOT_FOUND = ERROR_FILE_NOT_FOUND;
const uint32_t OS_ERROR_MORE_DATA = ERROR_MORE_DATA;
const uint32_t OS_ERROR_INVALID_DATA = ERROR_INVALID_DATA;
const uint32_t OS_ERROR_ACCESS_DENIED = ERROR_ACCESS_DENIED;

uint32_t os_last_error(void)
{
    return GetLastError();
}

void os_set_last_error(uint32_t code)
{
    SetLastError(code);
}

// The loader text is dropped here, and os_error_text returns the system's message for the code.
void os_set_last_error_text(uint32_t code, const char *)
{
    SetLastError(code);
}

bool os_error_text(uint32_t code, wchar_t *buf, size_t cap)
{
    if (cap == 0)
        return false;
    // With inserts ignored, a "%1" in a system text stays literal instead of reading absent
    // arguments.
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buf, static_cast<DWORD>(cap), nullptr);
    if (n == 0) {
        buf[0] = L'\0';
        return false;
    }
    // System texts end with a line break; event texts must not.
    while (n > 0 && (buf[n - 1] == L'\r' || buf[n - 1] == L'\n' || buf[n - 1] == L' '))
        buf[--n] = L'\0';
    return true;
}
