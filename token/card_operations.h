// PIN verification, signing and PIN change, each in its own session, on the
// caller's bound library (token/cryptoki_binding.h); any thread while the
// library is initialised. On failure *failure_name is a constant text (never
// freed by the caller). They report nothing: *failures tells what failed.
#pragma once
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"
#include <cstddef>

// The failed calls of one operation, in the order they happened; each is
// {null, CKR_OK} when that step did not fail. ended is the call that ended the
// operation; logout and close are the clean-up after it, whose failures change
// neither the result nor the failure name.
struct card_failures {
    cryptoki_failure ended;
    cryptoki_failure logout; // "C_Logout()"
    cryptoki_failure close;  // "C_CloseSession()"
};

bool verify_pin(const cryptoki_module *module, const CK_SLOT_ID *slot, const unsigned char *pin,
                size_t pin_length, card_failures *failures, const char **failure_name);

struct byte_range {
    unsigned char *bytes;
    size_t length;
};

// The data items to sign, handed over one at a time and in order, so that an
// item that cannot be had ends the signing at that item. next gives the item's
// bytes (valid until the next call) and whether another follows; false when
// the item cannot be had (its cause the giver's to report). count is the most items
// next will give (0: none).
struct sign_input {
    bool (*next)(void *state, unsigned char **bytes, size_t *length, bool *more);
    void *state;
    size_t count;
};

// The raw signatures, one per item, in one malloc'ed block: the caller frees
// signatures (and with it the bytes) with free().
struct signature_list {
    byte_range *signatures;
    size_t count;
};

// On success *result holds a signature for every item input gave.
bool sign_with_authentication_key(const cryptoki_module *module, const CK_SLOT_ID *slot,
                                  const unsigned char *pin, size_t pin_length,
                                  const sign_input *input, signature_list *result,
                                  card_failures *failures, const char **failure_name);

bool change_pin(const cryptoki_module *module, const CK_SLOT_ID *slot, const unsigned char *old_pin,
                size_t old_length, const unsigned char *new_pin, size_t new_length,
                card_failures *failures, const char **failure_name);
