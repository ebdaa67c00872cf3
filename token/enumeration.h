// Slot and token enumeration, slot events and the single-slot description.
// Every function takes the caller's bound library (token/cryptoki_binding.h)
// and reports nothing: it returns what failed for the caller to report. Any
// thread may call while the library is initialised.
#pragma once
#include "token/cryptoki_binding.h"
#include "token/token_record.h"
#include <cstdint>

// Reads every slot that C_GetSlotList(token_present) gives, in slot order:
// one record per slot, whose outcome says whether it holds a "VAV-pas" card
// with a readable authentication certificate (SLOT_LISTED) or why it was left
// out, with the call that failed for it. The per-slot failures are for the
// caller to report, in record order. On CKR_OK the caller owns *records and
// frees them with free_token_records. Otherwise returns the failing value with
// *failed naming the call ("C_GetSlotList(non-NULL)" or "malloc()"), *records
// null.
CK_RV list_tokens(const cryptoki_module *module, CK_BBOOL token_present, TokenRecord **records,
                  uint32_t *count, cryptoki_failure *failed);
// Moves the SLOT_LISTED records to the front, in order, and returns their
// count; the others carry no certificate, so free_token_records with either
// count frees the same.
uint32_t keep_listed_tokens(TokenRecord *records, uint32_t count);
// Releases each record's certificate and the array; null is fine.
void free_token_records(TokenRecord *records, uint32_t count);

// Blocks until a slot changes; returns the library's answer.
CK_RV await_slot_event(const cryptoki_module *module, CK_SLOT_ID *slot);

// The slot and token information of one slot, without a certificate (nothing
// to free). On failure returns false with *failure_name a constant text and
// *failed the call that failed (call null when the slot simply holds no token).
bool query_slot(const cryptoki_module *module, const CK_SLOT_ID *slot, TokenRecord *record,
                cryptoki_failure *failed, const char **failure_name);
