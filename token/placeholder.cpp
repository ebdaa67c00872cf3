// PLACEHOLDER until card access lands: every operation fails.
#include "token/card_operations.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"
#include "token/enumeration.h"
#include <cstdlib>
// Left null at namespace scope; no function in this file writes it.
CK_FUNCTION_LIST_PTR function_list;
bool initialize_cryptoki(void) { return false; }
// Always fails with CKR_FUNCTION_FAILED and writes nothing through its argument.
CK_RV load_cryptoki_library(CK_FUNCTION_LIST_PTR_PTR) { return CKR_FUNCTION_FAILED; }
const wchar_t *cryptoki_error_name_w(uint32_t) { return L"UNKNOWN"; }
const char *cryptoki_error_name(uint32_t) { return "UNKNOWN"; }
// Reports nothing; the answer is true only when rv is CKR_OK, and the warning form below answers
// the same way.
bool report_cryptoki_error(const wchar_t *, CK_RV rv) { return rv == CKR_OK; }
bool report_cryptoki_warning(const wchar_t *, CK_RV rv) { return rv == CKR_OK; }
// Leaves the caller an empty list (null, zero) and failure, so a free_token_records on it frees
// only null.
bool get_token_list(CK_BBOOL, TokenRecord **r, uint32_t *c) { *r = nullptr; *c = 0; return false; }
// Frees the array alone: no record from these functions carries a certificate.
void free_token_records(TokenRecord *r, uint32_t) { free(r); }
bool wait_for_slot_event(CK_SLOT_ID *) { return false; }
// Sets *t to null and the failure name to "UNKNOWN", so callers never free or print garbage.
bool query_slot(const CK_SLOT_ID *, char **t, const char **f) { *t = nullptr; *f = "UNKNOWN"; return false; }
bool verify_pin(const CK_SLOT_ID *, const unsigned char *, size_t, const char **f) { *f = "UNKNOWN"; return false; }
bool sign_with_authentication_key(const CK_SLOT_ID *, const unsigned char *, size_t, char *, size_t, char **r, const char **f) { *r = nullptr; *f = "UNKNOWN"; return false; }
bool change_pin(const CK_SLOT_ID *, const unsigned char *, size_t, const unsigned char *, size_t, const char **f) { *f = "UNKNOWN"; return false; }
