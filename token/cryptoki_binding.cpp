#include "token/cryptoki_binding.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/module.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "token/cryptoki_errors.h"

#include <cstdio>

CK_FUNCTION_LIST_PTR function_list;

CK_RV load_cryptoki_library(const char *library_name, CK_FUNCTION_LIST_PTR_PTR list)
{
    os_module *module = module_load(library_name);
    if (module == nullptr)
        return CKR_FUNCTION_FAILED;
    void *entry = module_symbol(module, "C_GetFunctionList");
    if (entry == nullptr)
        return CKR_FUNCTION_FAILED;
    CK_RV rv = reinterpret_cast<CK_C_GetFunctionList>(entry)(list);
    if (rv != CKR_OK) {
        // The loader saw nothing wrong; give the report a cause of its own.
        char text[160];
        snprintf(text, sizeof text, "C_GetFunctionList() returned %s",
                 cryptoki_error_name(static_cast<uint32_t>(rv)));
        os_set_last_error_text(MODULE_ERROR_INIT_FAILED, text);
        return CKR_FUNCTION_FAILED;
    }
    if (*list == nullptr) {
        os_set_last_error_text(MODULE_ERROR_INIT_FAILED,
                               "C_GetFunctionList() returned no function list");
        return CKR_FUNCTION_FAILED;
    }
    return CKR_OK;
}

// The system's text alone may not say which file was meant ("Module not
// found."): the report adds the name and where it was looked for.
static void report_load_failure(const char *library_name)
{
    uint32_t code = os_last_error();
    char system_text[1024];
    os_error_utf8(code, system_text, sizeof system_text);
    char searched[2048];
    module_search_text(library_name, searched, sizeof searched);
    char text[3200];
    snprintf(text, sizeof text, "%s (%s)", system_text, searched);
    char code_text[16];
    snprintf(code_text, sizeof code_text, "%08X", static_cast<unsigned>(code));
    report_strings(MSG_CRYPTOKI_LOAD_FAILED, {code_text, text});
    // The caller still learns the loader's error, not that of the report.
    os_set_last_error(code);
}

bool load_cryptoki(const char *library_name)
{
    function_list = nullptr;
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (load_cryptoki_library(library_name, &list) != CKR_OK) {
        report_load_failure(library_name);
        return false;
    }
    function_list = list;
    return true;
}

CK_RV start_cryptoki(void)
{
    CK_C_INITIALIZE_ARGS args = {};
    args.CreateMutex = nullptr;
    args.DestroyMutex = nullptr;
    args.LockMutex = nullptr;
    args.UnlockMutex = nullptr;
    args.flags = CKF_OS_LOCKING_OK;
    args.pReserved = nullptr;
    return function_list->C_Initialize(&args);
}

void stop_cryptoki(void)
{
    // Also after a failed C_Initialize: a library that half started may hold
    // what the next C_Initialize needs. Its answer changes nothing.
    function_list->C_Finalize(nullptr);
}

bool initialize_cryptoki(const char *library_name)
{
    if (!load_cryptoki(library_name))
        return false;
    CK_RV rv = start_cryptoki();
    if (rv != CKR_OK) {
        // No thread ever calls through a list whose library refused to initialise.
        function_list = nullptr;
        report_strings(MSG_CRYPTOKI_INIT_FAILED, {cryptoki_error_name(static_cast<uint32_t>(rv))});
        return false;
    }
    return true;
}
