/*
 * Shared path helpers for both platforms: a process-wide failure hook that exe_path checks first,
 * and the file-name replacement used to name files beside the executable.
 */
#include "platform/paths.h"
#include "platform/os_error.h"

#include <atomic>
#include <cstring>
#include <cwchar>

// The hook is atomic, so a test thread can set it while other threads look up the path.
static std::atomic<uint32_t> forced_failure{0};

void exe_path_fail_with(uint32_t code)
{
    forced_failure.store(code);
}

bool exe_path_forced_failure(void)
{
    uint32_t code = forced_failure.load();
    if (code == 0)
        return false;
    os_set_last_error(code);
    return true;
}

// Both separators count: Windows accepts either, and Linux names never hold "\".
template <typename Char>
static void replace_file_name(Char *path, size_t cap, const Char *name,
                              size_t (*length)(const Char *))
{
    if (cap == 0)
        return;
    // start is the index just after the last separator, or 0 when there is none, so the whole path
    // is replaced.
    size_t start = 0;
    for (size_t i = 0; i < cap && path[i] != 0; i++)
        if (path[i] == '/' || path[i] == '\\')
            start = i + 1;
    size_t n = length(name);
    // For example, with cap 10, path "a/b" and name "longname", start is 2 and n is 8. Since 10 ≥
    // 10, n becomes 7 and the terminator lands at path[9].
    if (start + n >= cap)
        n = start < cap ? cap - 1 - start : 0;
    for (size_t i = 0; i < n; i++)
        path[start + i] = name[i];
    path[start + n < cap ? start + n : cap - 1] = 0;
}

void path_replace_file_name(char *path, size_t cap, const char *name)
{
    replace_file_name<char>(path, cap, name, [](const char *s) { return strlen(s); });
}

void path_replace_file_name_w(wchar_t *path, size_t cap, const wchar_t *name)
{
    replace_file_name<wchar_t>(path, cap, name, [](const wchar_t *s) { return wcslen(s); });
}
