// The exchange's language: a command from the server's answer, and the reply
// text for the next request ("LOK", "COK", "S..." signatures, "I..." slot
// description, "E..." failure name). Called by the command exchange thread.
#pragma once
#include "link/link_context.h"
#include "token/cryptoki.h"
#include <cstddef>

// Works out the reply to one command text (body, length bytes, zero-terminated),
// finding the card in the context's list. The fields are decoded in place, so
// body holds the PINs in the clear afterwards: the caller wipes it. Returns a
// malloc'ed reply for the caller to free, or null for an empty reply (no
// command, or no memory for the reply).
char *handle_command(link_context *context, char *body, size_t length);

// The S command's work on a card: signs each comma-separated Base64 item of
// data (decoded in place, so the caller's buffer is consumed) with the card's
// authentication key. On success *reply is "S" and the Base64 signatures
// separated by commas, malloc'ed for the caller to free; on failure false, with
// *failure_name a constant text.
bool sign_data_items(const CK_SLOT_ID *slot, const unsigned char *pin, size_t pin_length,
                     char *data, size_t length, char **reply, const char **failure_name);

// The I command's work: "I" and the slot's JSON object in *reply (malloc'ed,
// the caller frees it); on failure false, with *failure_name a constant text.
bool describe_slot(const CK_SLOT_ID *slot, char **reply, const char **failure_name);
