// Slot and token enumeration, slot events and the single-slot description.
#pragma once
#include "token/token_record.h"
#include <cstdint>

// Lists the slots that hold a "VAV-pas" token with a readable authentication
// certificate, in slot order. On success the caller owns *records and frees
// them with free_token_records, which releases each record's certificate and
// the array. Returns false after reporting the cause (*records null then).
bool get_token_list(CK_BBOOL token_present, TokenRecord **records, uint32_t *count);
void free_token_records(TokenRecord *records, uint32_t count);
// The same, reporting only the per-slot failures: when the list of slots cannot
// be had, returns the failing value with *failed_call naming the call
// ("C_GetSlotList(non-NULL)" or "malloc()") for the caller to judge.
CK_RV list_tokens(CK_BBOOL token_present, TokenRecord **records, uint32_t *count,
                  const char **failed_call);

// Blocks until a slot changes. Returns false after reporting the cause;
// await_slot_event reports nothing and returns the library's answer.
bool wait_for_slot_event(CK_SLOT_ID *slot);
CK_RV await_slot_event(CK_SLOT_ID *slot);

// The slot and token information of one slot, without a certificate (nothing
// to free). On failure returns false with *failure_name a constant text.
bool query_slot(const CK_SLOT_ID *slot, TokenRecord *record, const char **failure_name);
