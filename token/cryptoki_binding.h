// Loading and initialising the Cryptoki library of the card middleware.
//
// The library is a handle, cryptoki_module, that its caller owns and passes to
// every token operation: the Coordinator keeps the service's in the link
// context, /diagnose keeps its own on the stack. A loaded library is never
// unloaded (platform/module.h), so nothing is freed. Binding and start/stop
// are for one thread at a time; once bound, the handle is only read, and any
// thread may call through it while the library is initialised.
#pragma once
#include "platform/module.h"
#include "token/cryptoki.h"

struct cryptoki_module {
    os_module *library;             // null when the file could not be loaded
    CK_FUNCTION_LIST_PTR functions; // null unless the function list was taken
};

// Loads library_name (a file name or a path, as the CryptokiLibrary setting
// gives it) and takes its function list, without initialising it. CKR_OK, or
// a failure with the OS's last error telling why: module->library is null when
// the file itself could not be loaded (CKR_FUNCTION_FAILED), set when it
// loaded but gave no usable function list (C_GetFunctionList's own value, or
// CKR_FUNCTION_FAILED when it is missing or gave none). Reports nothing.
CK_RV load_cryptoki(const char *library_name, cryptoki_module *module);

// C_Initialize for use by several threads, and C_Finalize, on a bound library.
// Both report nothing: a card service that is away is the caller's to judge.
// The caller makes sure that no other thread is inside the library.
CK_RV start_cryptoki(const cryptoki_module *module);
void stop_cryptoki(const cryptoki_module *module);
