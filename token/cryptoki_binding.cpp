#include "token/cryptoki_binding.h"
#include "platform/os_error.h"
#include "token/cryptoki_errors.h"

#include <cstdio>

CK_RV load_cryptoki(const char *library_name, cryptoki_module *module)
{
    *module = {nullptr, nullptr};
    module->library = module_load(library_name);
    if (module->library == nullptr)
        return CKR_FUNCTION_FAILED;
    void *entry = module_symbol(module->library, "C_GetFunctionList");
    if (entry == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = reinterpret_cast<CK_C_GetFunctionList>(entry)(&list);
    if (rv != CKR_OK) {
        // The loader saw nothing wrong; give the failure a cause of its own.
        char text[160];
        snprintf(text, sizeof text, "C_GetFunctionList() returned %s",
                 cryptoki_error_name(static_cast<uint32_t>(rv)));
        os_set_last_error_text(MODULE_ERROR_INIT_FAILED, text);
        return rv;
    }
    if (list == nullptr) {
        os_set_last_error_text(MODULE_ERROR_INIT_FAILED,
                               "C_GetFunctionList() returned no function list");
        return CKR_FUNCTION_FAILED;
    }
    module->functions = list;
    return CKR_OK;
}

CK_RV start_cryptoki(const cryptoki_module *module)
{
    CK_C_INITIALIZE_ARGS args = {};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    return module->functions->C_Initialize(&args);
}

void stop_cryptoki(const cryptoki_module *module)
{
    // Also after a failed C_Initialize: a library that half started may hold
    // what the next C_Initialize needs. Its answer changes nothing.
    module->functions->C_Finalize(nullptr);
}
