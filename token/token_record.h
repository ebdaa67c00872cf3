// One slot as the token layer reads it: filled by the enumeration and by
// query_slot, written out by encoding's JSON writer, read by link.
#pragma once
#include "token/cryptoki.h"
#include <cstddef>

struct TokenRecord {
    CK_SLOT_ID slot_id;
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token; // meaningful only when slot.flags holds CKF_TOKEN_PRESENT
    // The authentication certificate's DER bytes, owned (malloc), or null when
    // the record carries none.
    unsigned char *certificate;
    size_t certificate_length;
};
