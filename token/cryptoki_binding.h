// Loading and initialising the Cryptoki library of the card middleware.
#pragma once
#include "token/cryptoki.h"

// Null until the library is bound (load_cryptoki or initialize_cryptoki); only
// read afterwards.
extern CK_FUNCTION_LIST_PTR function_list;

// Loads the library and takes its function list without initialising it
// (start_cryptoki does that). Returns false after reporting 0xCF020110.
bool load_cryptoki(const char *library_name);
// C_Initialize for use by several threads, and C_Finalize, on the bound library.
// Both report nothing: a card service that is away is the caller's to judge.
// The caller makes sure that no other thread is inside the library.
CK_RV start_cryptoki(void);
void stop_cryptoki(void);

// Loads the library library_name (a file name or a path, as the
// CryptokiLibrary setting gives it), takes its function list and initialises it
// for use by several threads. Returns false after reporting 0xCF020110 or 0xCF020111.
bool initialize_cryptoki(const char *library_name);
CK_RV load_cryptoki_library(const char *library_name, CK_FUNCTION_LIST_PTR_PTR list);
