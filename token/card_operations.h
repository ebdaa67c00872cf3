// PIN verification, signing and PIN change, each in its own session.
// On failure *failure_name is a constant text (never freed by the caller).
#pragma once
#include "token/cryptoki.h"
#include <cstddef>

bool verify_pin(const CK_SLOT_ID *slot, const unsigned char *pin, size_t pin_length,
                const char **failure_name);

struct byte_range {
    unsigned char *bytes;
    size_t length;
};

// The data items to sign, handed over one at a time and in order, so that an
// item that cannot be had ends the signing at that item. next gives the item's
// bytes (valid until the next call) and whether another follows; false when
// the item cannot be had (its cause already reported). count is the most items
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
bool sign_with_authentication_key(const CK_SLOT_ID *slot, const unsigned char *pin,
                                  size_t pin_length, const sign_input *input,
                                  signature_list *result, const char **failure_name);

bool change_pin(const CK_SLOT_ID *slot, const unsigned char *old_pin, size_t old_length,
                const unsigned char *new_pin, size_t new_length, const char **failure_name);
