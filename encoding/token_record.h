// One VAV token found by the enumeration: the record from which the token
// information document is written.
#pragma once
#include "token/cryptoki.h"

struct TokenRecord {
    CK_SLOT_ID slot_id;
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token; // meaningful only when slot.flags holds CKF_TOKEN_PRESENT
    char *public_key;    // owned Base64 text of the authentication certificate, or null
};
