// Loading and initialising the Cryptoki library of the card middleware.
#pragma once
#include "token/cryptoki.h"

// Null until initialize_cryptoki has bound the library; only read afterwards.
extern CK_FUNCTION_LIST_PTR function_list;

// Loads the library library_name (a file name or a path, as the
// CryptokiLibrary setting gives it), takes its function list and initialises it
// for use by several threads. Returns false after reporting 0xCF020110 or 0xCF020111.
bool initialize_cryptoki(const char *library_name);
CK_RV load_cryptoki_library(const char *library_name, CK_FUNCTION_LIST_PTR_PTR list);
