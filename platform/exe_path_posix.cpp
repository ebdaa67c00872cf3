/*
 * Finds the running program's path on POSIX by reading the /proc/self/exe link; the wide form
 * reads it as UTF-8 first and then converts it.
 */
#include "platform/exe_path.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <cerrno>
#include <unistd.h>

size_t exe_path(char *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    // cap - 1 keeps room for the terminator, which readlink never writes; e.g. cap 10 reads at
    // most 9 bytes.
    ssize_t n = readlink("/proc/self/exe", buf, cap - 1);
    if (n <= 0) {
        os_set_last_error(static_cast<uint32_t>(errno));
        buf[0] = '\0';
        return 0;
    }
    buf[n] = '\0';
    return static_cast<size_t>(n);
}

size_t exe_path_w(wchar_t *buf, size_t cap)
{
    char narrow[4096];
    if (exe_path(narrow, sizeof narrow) == 0) {
        if (cap > 0)
            buf[0] = L'\0';
        return 0;
    }
    return utf8_to_wide(narrow, buf, cap);
}
