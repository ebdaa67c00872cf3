// PIN verification, signing and PIN change, each in its own session.
// On failure *failure_name is a constant text (never freed by the caller).
#pragma once
#include "token/cryptoki.h"
#include <cstddef>

bool verify_pin(const CK_SLOT_ID *slot, const unsigned char *pin, size_t pin_length,
                const char **failure_name);

// input: comma-separated Base64 items, decoded in place (the caller's buffer is
// consumed). On success *result is "S" and the Base64 signatures separated by
// commas, allocated with malloc; the caller frees it.
bool sign_with_authentication_key(const CK_SLOT_ID *slot, const unsigned char *pin,
                                  size_t pin_length, char *input, size_t input_length,
                                  char **result, const char **failure_name);

bool change_pin(const CK_SLOT_ID *slot, const unsigned char *old_pin, size_t old_length,
                const unsigned char *new_pin, size_t new_length, const char **failure_name);
