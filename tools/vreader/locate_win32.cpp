#include <windows.h>

#include "tools/vreader/vreader_internal.h"

std::string vreader_module_dir(void)
{
    HMODULE self = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&vreader_module_dir), &self))
        return std::string();
    char name[MAX_PATH + 1];
    DWORD n = GetModuleFileNameA(self, name, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return std::string();
    std::string file(name, n);
    size_t sep = file.find_last_of("\\/");
    if (sep == std::string::npos)
        return std::string(".\\");
    return file.substr(0, sep + 1);
}

// Tests and the demo run on the Unix side and hand over Unix paths; Wine maps
// the Unix root to drive Z:.
std::string vreader_native_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return "Z:" + path;
    return path;
}
