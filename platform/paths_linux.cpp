#include "platform/paths.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <cerrno>
#include <cstring>
#include <cwchar>
#include <unistd.h>

// A path that does not fit is an error, never a cut path: a name put beside a
// cut path would point somewhere else.
size_t exe_path(char *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    buf[0] = '\0';
    if (exe_path_forced_failure())
        return 0;
    char full[4096];
    ssize_t n = readlink("/proc/self/exe", full, sizeof full);
    if (n <= 0) {
        os_set_last_error(static_cast<uint32_t>(errno));
        return 0;
    }
    if (static_cast<size_t>(n) >= sizeof full || static_cast<size_t>(n) >= cap) {
        os_set_last_error(OS_ERROR_MORE_DATA);
        return 0;
    }
    memcpy(buf, full, static_cast<size_t>(n));
    buf[n] = '\0';
    return static_cast<size_t>(n);
}

size_t exe_path_w(wchar_t *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    buf[0] = L'\0';
    char narrow[4096];
    if (exe_path(narrow, sizeof narrow) == 0)
        return 0;
    wchar_t wide[4096];
    size_t n = utf8_to_wide(narrow, wide, 4096);
    if (n >= cap) {
        os_set_last_error(OS_ERROR_MORE_DATA);
        return 0;
    }
    wmemcpy(buf, wide, n + 1);
    return n;
}
