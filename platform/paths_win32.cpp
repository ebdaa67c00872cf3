#include "platform/paths.h"

#include <windows.h>

// GetModuleFileName cuts a path that does not fit and returns cap; that is an
// error here, never a cut path: a name put beside it would point elsewhere.
size_t exe_path(char *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    if (exe_path_forced_failure()) {
        buf[0] = '\0';
        return 0;
    }
    DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(cap));
    if (n >= cap)
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    if (n == 0 || n >= cap) {
        buf[0] = '\0';
        return 0;
    }
    return n;
}

size_t exe_path_w(wchar_t *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    if (exe_path_forced_failure()) {
        buf[0] = L'\0';
        return 0;
    }
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(cap));
    if (n >= cap)
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
    if (n == 0 || n >= cap) {
        buf[0] = L'\0';
        return 0;
    }
    return n;
}
