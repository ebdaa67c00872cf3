/*
 * Finds the directory of the shared object containing this code, via dladdr on one of its own
 * functions, keeping the trailing slash; paths pass through unchanged.
 */
#include <dlfcn.h>

#include "tools/vreader/vreader_internal.h"

std::string vreader_module_dir(void)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&vreader_module_dir), &info) == 0 || !info.dli_fname)
        return std::string();
    std::string file = info.dli_fname;
    size_t slash = file.rfind('/');
    if (slash == std::string::npos)
        return std::string("./");
    return file.substr(0, slash + 1);
}

std::string vreader_native_path(const std::string &path)
{
    return path;
}
