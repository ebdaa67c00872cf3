// OS part of the card fixtures: Linux.
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/support/cards.h"
#include "tests/support/cards_internal.h"

unsigned long fixture_process_id(void)
{
    return static_cast<unsigned long>(getpid());
}

std::string fixture_native_path(const std::string &path)
{
    // Linux paths need no translation, unlike the Windows build's drive Z: mapping.
    return path;
}

void set_env(const char *name, const std::string &value)
{
    // The third argument 1 overwrites any existing value.
    setenv(name, value.c_str(), 1);
}

const char *vreader_module_path(void)
{
    const char *env = std::getenv("VAV_VREADER_MODULE");
    // An empty VAV_VREADER_MODULE counts as unset and falls back to the build-time path.
    return env && *env ? env : VAV_VREADER_MODULE;
}

const char *softhsm_module_path(void)
{
    return "/usr/lib/softhsm/libsofthsm2.so";
}

CK_FUNCTION_LIST_PTR load_module(const char *path)
{
    // RTLD_NOW resolves every symbol at load, so a module with unresolved symbols fails here;
    // RTLD_LOCAL keeps its symbols out of later lookups by other libraries.
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!get || get(&list) != CKR_OK) {
        dlclose(handle);
        return nullptr;
    }
    // The module stays loaded for the rest of the test process.
    // cppcheck-suppress resourceLeak
    return list;
}
