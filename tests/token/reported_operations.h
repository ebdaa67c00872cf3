// The PIN operations as the exchange runs them: the failures they hand back
// are reported through the exchange's own reporter, so that a test sees the
// events the service writes.
#pragma once
#include "link/protocol.h"
#include "token/card_operations.h"

inline bool verify(const cryptoki_module *cards, const CK_SLOT_ID *slot, const unsigned char *pin,
                   size_t length, const char **failure)
{
    card_failures failures;
    bool ok = verify_pin(cards, slot, pin, length, &failures, failure);
    report_card_failures(&failures);
    return ok;
}

inline bool change(const cryptoki_module *cards, const CK_SLOT_ID *slot,
                   const unsigned char *old_pin, size_t old_length, const unsigned char *new_pin,
                   size_t new_length, const char **failure)
{
    card_failures failures;
    bool ok = change_pin(cards, slot, old_pin, old_length, new_pin, new_length, &failures, failure);
    report_card_failures(&failures);
    return ok;
}
