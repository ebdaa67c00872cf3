// Names of Cryptoki return values, and the two reporters of failed calls.
#pragma once
#include "token/cryptoki.h"
#include <cstdint>

// The name of a known value; otherwise "Unknown Cryptoki error: 0x%08lX" in a
// per-thread buffer that stays valid until this thread names the next unknown
// code in the same width. Callers never free the result.
const wchar_t *cryptoki_error_name_w(uint32_t rv);
const char *cryptoki_error_name(uint32_t rv);

// Return true for CKR_OK; otherwise report 0xCF02010F (error) or 0x8F020125
// (warning) with %1 the called function and %2 the value's name, and return false.
bool report_cryptoki_error(const char *function_name, CK_RV rv);
bool report_cryptoki_warning(const char *function_name, CK_RV rv);
