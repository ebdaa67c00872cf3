// Names of Cryptoki return values, what a token operation hands back when a
// call fails, and the reporters its callers use. The token operations report
// nothing themselves: the caller, which knows what the failure means, does.
#pragma once
#include "token/cryptoki.h"
#include <cstdint>

// The name of a known value; otherwise "Unknown Cryptoki error: 0x%08lX" in a
// per-thread buffer that stays valid until this thread names the next unknown
// code in the same width. Callers never free the result.
const wchar_t *cryptoki_error_name_w(uint32_t rv);
const char *cryptoki_error_name(uint32_t rv);

// One failed call: its name as the events give it ("C_Login()"), and the
// value it returned. call is null (and rv CKR_OK) when nothing failed; the
// name is a constant, never freed.
struct cryptoki_failure {
    const char *call;
    CK_RV rv;
};

// Return true for CKR_OK; otherwise report 0xCF02010F (error) or 0x8F020125
// (warning) with %1 the called function and %2 the value's name, and return false.
bool report_cryptoki_error(const char *function_name, CK_RV rv);
bool report_cryptoki_warning(const char *function_name, CK_RV rv);

// Reports 0xCF020110 for a library that load_cryptoki could not bind, from
// the OS's last error as load_cryptoki left it: the error's text, the file and
// where it was looked for. The last error stays the loader's afterwards.
void report_cryptoki_load_failure(const char *library_name);
