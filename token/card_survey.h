// What only the diagnostics ask of the card library and a card, without a PIN:
// no login, read-only sessions, nothing written to a card and nothing
// reported. The library and the slots are read with the service's own binding
// and enumeration (token/cryptoki_binding.h, token/enumeration.h); these add
// the library's description and whether a card's key can be seen. The caller
// owns the bound library; single-threaded use.
#pragma once
#include "token/cryptoki_binding.h"

#include <cstddef>

// C_GetInfo and the count of every slot (C_GetSlotList without a buffer).
// CKR_OK, or the failing value with *failed_call naming the call ("C_GetInfo"
// or "C_GetSlotList").
CK_RV card_library_info(const cryptoki_module *module, CK_INFO *info, CK_ULONG *slot_count,
                        const char **failed_call);

// Whether the key that belongs to the card's authentication certificate can
// be seen.
enum key_visibility {
    KEY_PRIVATE_FOUND, // a private key object with the certificate's CKA_ID
    KEY_PUBLIC_ONLY,   // only a public key with that CKA_ID; the private one needs the PIN
    KEY_NOT_VISIBLE,   // nothing with that CKA_ID before a login
    KEY_NOT_SEARCHED,  // the search could not be made (no session, no certificate, no CKA_ID)
};

// Looks for the key of the slot's authentication certificate on a read-only
// session without a login. certificate_id gets the certificate's CKA_ID in hex
// (empty when unknown).
key_visibility card_key_visibility(const cryptoki_module *module, CK_SLOT_ID slot,
                                   char certificate_id[65]);
