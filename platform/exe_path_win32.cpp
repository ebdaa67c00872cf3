/*
 * Gets the running program's path from the process's own module file name, in narrow and wide
 * forms.
 */
#include "platform/exe_path.h"

#include <windows.h>

size_t exe_path(char *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    DWORD n = GetModuleFileNameA(nullptr, buf, static_cast<DWORD>(cap));
    // Terminates the last slot even when the name was cut short.
    buf[cap - 1] = '\0';
    return n;
}

size_t exe_path_w(wchar_t *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(cap));
    buf[cap - 1] = L'\0';
    return n;
}
