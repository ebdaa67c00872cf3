// OS part of the card fixtures: Windows (run under Wine against card
// directories on the Unix side, which Wine shows as drive Z:).
#include <windows.h>

#include <cstdlib>

#include "tests/support/cards.h"
#include "tests/support/cards_internal.h"

unsigned long fixture_process_id(void)
{
    return GetCurrentProcessId();
}

std::string fixture_native_path(const std::string &path)
{
    if (!path.empty() && path[0] == '/')
        return "Z:" + path;
    return path;
}

void set_env(const char *name, const std::string &value)
{
    // The module reads the C run-time's copy of the environment.
    _putenv_s(name, value.c_str());
    SetEnvironmentVariableA(name, value.c_str());
}

const char *vreader_module_path(void)
{
    static std::string path;
    const char *env = std::getenv("VAV_VREADER_MODULE");
    path = fixture_native_path(env && *env ? env : VAV_VREADER_MODULE);
    return path.c_str();
}

const char *softhsm_module_path(void)
{
    return nullptr; // SoftHSM2 has no Windows build here
}

CK_FUNCTION_LIST_PTR load_module(const char *path)
{
    if (!path)
        return nullptr;
    HMODULE module = LoadLibraryA(path);
    if (!module)
        return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(
        reinterpret_cast<void *>(GetProcAddress(module, "C_GetFunctionList")));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!get || get(&list) != CKR_OK) {
        FreeLibrary(module);
        return nullptr;
    }
    // The module stays loaded for the rest of the test process.
    // cppcheck-suppress resourceLeak
    return list;
}
