/*
 * Windows forms of library loading: names go from UTF-8 to UTF-16 with '/' turned into '\', then
 * to LoadLibraryExW with search flags that leave out the current folder and PATH.
 * module_search_text takes a name through the same conversion and full-path test, so its report
 * matches what module_load searched. Errors are the system's own last error, set by the Windows
 * calls.
 */
#include "platform/module.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <cstdio>
#include <cwchar>
#include <windows.h>

const uint32_t MODULE_ERROR_INIT_FAILED = ERROR_DLL_INIT_FAILED;

void module_file_name(const char *stem, char *buf, size_t cap)
{
    if (cap > 0)
        snprintf(buf, cap, "%s.dll", stem);
}

// Only "X:\" and "\\" prefixes count. A relative name such as "sub\x.dll" counts as bare. The &&
// chain reads path[1] and path[2] only when the characters before them matched.
static bool is_full_path(const wchar_t *path)
{
    bool drive = ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
                 path[1] == L':' && path[2] == L'\\';
    bool unc = path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

os_module *module_load(const char *name_utf8)
{
    // The buffer is large enough for long paths beyond MAX_PATH.
    wchar_t path[MAX_PATH * 4];
    utf8_to_wide(name_utf8, path, sizeof path / sizeof path[0]);
    // Windows accepts either separator, but is_full_path tests only for '\'.
    for (wchar_t *c = path; *c != L'\0'; c++) {
        if (*c == L'/')
            *c = L'\\';
    }
    // The service runs as SYSTEM: the classic search order (current directory,
    // PATH) would let anyone who can write there plant the library.
    DWORD flags = LOAD_IGNORE_CODE_AUTHZ_LEVEL | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    // For a full path, the library's own folder is searched as well for the DLLs it imports.
    if (is_full_path(path))
        flags |= LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR;
    HMODULE module = LoadLibraryExW(path, nullptr, flags);
    return reinterpret_cast<os_module *>(module);
}

bool module_limit_search(void)
{
    // This applies process-wide to every later load that gives no search flags of its own,
    // including LoadLibraryW calls made inside card libraries.
    return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR |
                                    LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

void module_search_text(const char *name_utf8, char *buf, size_t cap)
{
    wchar_t path[MAX_PATH * 4];
    utf8_to_wide(name_utf8, path, sizeof path / sizeof path[0]);
    for (wchar_t *c = path; *c != L'\0'; c++) {
        if (*c == L'/')
            *c = L'\\';
    }
    if (is_full_path(path)) {
        snprintf(buf, cap, "%s", name_utf8);
        return;
    }
    // LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the application's folder, then System32.
    wchar_t folder[MAX_PATH * 4] = L"";
    // A failure or a cut path leaves the folder empty rather than naming a wrong folder.
    DWORD length = GetModuleFileNameW(nullptr, folder, MAX_PATH * 4);
    if (length == 0 || length >= MAX_PATH * 4)
        folder[0] = L'\0';
    wchar_t *slash = wcsrchr(folder, L'\\');
    if (slash != nullptr)
        *slash = L'\0';
    wchar_t system[MAX_PATH * 4] = L"";
    UINT system_length = GetSystemDirectoryW(system, MAX_PATH * 4);
    if (system_length == 0 || system_length >= MAX_PATH * 4)
        system[0] = L'\0';
    char folder_utf8[MAX_PATH * 12];
    char system_utf8[MAX_PATH * 12];
    wide_to_utf8(folder, folder_utf8, sizeof folder_utf8);
    wide_to_utf8(system, system_utf8, sizeof system_utf8);
    snprintf(buf, cap, "%s; searched: %s, %s", name_utf8, folder_utf8, system_utf8);
}

void *module_symbol(os_module *module, const char *name)
{
    // GetProcAddress returns null and sets the last error when the export is missing.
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
