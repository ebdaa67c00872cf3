#include "platform/module.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <cstdio>
#include <windows.h>

const uint32_t MODULE_ERROR_INIT_FAILED = ERROR_DLL_INIT_FAILED;

void module_file_name(const char *stem, char *buf, size_t cap)
{
    if (cap > 0)
        snprintf(buf, cap, "%s.dll", stem);
}

static bool is_full_path(const wchar_t *path)
{
    bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                 path[1] == L':' && path[2] == L'\\';
    bool unc = path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

os_module *module_load(const char *name_utf8)
{
    wchar_t path[MAX_PATH * 4];
    utf8_to_wide(name_utf8, path, sizeof path / sizeof path[0]);
    for (wchar_t *c = path; *c != L'\0'; c++) {
        if (*c == L'/')
            *c = L'\\';
    }
    // The service runs as SYSTEM: the classic search order (current directory,
    // PATH) would let anyone who can write there plant the library.
    DWORD flags = LOAD_IGNORE_CODE_AUTHZ_LEVEL | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    if (is_full_path(path))
        flags |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    HMODULE module = LoadLibraryExW(path, nullptr, flags);
    return reinterpret_cast<os_module *>(module);
}

void *module_symbol(os_module *module, const char *name)
{
    FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(module), name);
    return reinterpret_cast<void *>(address);
}

size_t module_path(os_module *module, char *buf, size_t cap)
{
    if (cap == 0)
        return 0;
    buf[0] = '\0';
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(reinterpret_cast<HMODULE>(module), path, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4)
        return 0;
    return wide_to_utf8(path, buf, cap);
}

module_stack module_file_stack(const char *)
{
    return MODULE_STACK_NOT_APPLICABLE;
}
