// One slot as the token layer reads it: filled by the enumeration and by
// query_slot, written out by encoding's JSON writer, read by link and by the
// diagnostics.
#pragma once
#include "token/cryptoki.h"
#include "token/cryptoki_errors.h"
#include <cstddef>

// What the enumeration made of a slot. Only SLOT_LISTED slots are cards the
// service offers; the others say why a slot was left out.
enum slot_outcome : unsigned char {
    SLOT_LISTED,         // a "VAV-pas" token with its authentication certificate
    SLOT_UNREADABLE,     // its slot or token information could not be read (failure)
    SLOT_NO_TOKEN,       // the slot information shows no token
    SLOT_OTHER_TOKEN,    // a token whose label does not start with "VAV-pas"
    SLOT_NO_CERTIFICATE, // a "VAV-pas" token whose certificate cannot be had (failure)
};

struct TokenRecord {
    CK_SLOT_ID slot_id;
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token; // meaningful only when slot.flags holds CKF_TOKEN_PRESENT
    // The authentication certificate's DER bytes, owned (malloc), or null when
    // the record carries none.
    unsigned char *certificate;
    size_t certificate_length;
    // Set by the enumeration only: what became of the slot, the call that left
    // it out (call null when none did), and a failed C_CloseSession after the
    // slot was read, which changes nothing of the outcome.
    slot_outcome outcome;
    cryptoki_failure failure;
    cryptoki_failure close_failure;
};
