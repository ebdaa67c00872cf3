// The exchange's language: a command from the server's answer, and the reply
// text for the next request ("LOK", "COK", "S..." signatures, "I..." slot
// description, "E..." failure name). Called by the command exchange thread.
#pragma once
#include "link/link_context.h"
#include "token/card_operations.h"
#include "token/cryptoki.h"
#include <cstddef>

// Works out the reply to one command text (body, length bytes, zero-terminated),
// finding the card in the context's list. The fields are decoded in place, so
// body holds the PINs in the clear afterwards: the caller wipes it. Returns a
// malloc'ed reply for the caller to free, or null for an empty reply (no
// command, or no memory for the reply).
char *handle_command(link_context *context, char *body, size_t length);

// The fields a command carries after its letter, comma-separated, in order:
//   field_pin, field_new_pin  Base64, each ended by a comma;
//   field_card                Base64 card number, not empty; ended by a comma
//                             unless it is the last field, else the end of
//                             the body with no comma in it;
//   field_data                the rest of the body, as it is.
enum field_rule : unsigned char { field_none, field_pin, field_new_pin, field_card, field_data };

// A field of a command: its start in the body and its length in bytes
// (decoded, for the Base64 ones).
struct field {
    char *start;
    size_t length;
};

// A command's fields, decoded in place in the body; unused ones are empty.
struct command_fields {
    field pin;
    field new_pin;
    field card;
    field data;
};

// What a success reply holds past its letter: the entry's fixed text, Base64
// signatures separated by commas, or a JSON object.
enum reply_kind : unsigned char { reply_fixed, reply_signatures, reply_json };

// One command: its letter, its fields (up to field_none), the work on the
// card it names and its success reply. run is called with the card's library
// held and the card found; it returns true with *reply malloc'ed (or null for
// the entry's fixed_reply), or false with *failure_name a constant text. It
// reports the card's failures itself.
struct command_entry {
    char letter;
    field_rule fields[4];
    bool (*run)(const cryptoki_module *cards, const CK_SLOT_ID *slot, command_fields *fields,
                char **reply, const char **failure_name);
    reply_kind success;
    const char *fixed_reply;
};

// Every command the exchange knows, in one table for the handler and for the
// checks that walk all letters; constant, any thread may read it.
extern const command_entry command_table[];
extern const size_t command_count;

// The entry of a letter, or null for an unknown one.
const command_entry *find_command(char letter);

// The S command's work on a card (its failures reported): signs each comma-separated Base64 item of
// data (decoded in place, so the caller's buffer is consumed) with the card's
// authentication key. On success *reply is "S" and the Base64 signatures
// separated by commas, malloc'ed for the caller to free; on failure false, with
// *failure_name a constant text.
bool sign_data_items(const cryptoki_module *cards, const CK_SLOT_ID *slot, const unsigned char *pin,
                     size_t pin_length, char *data, size_t length, char **reply,
                     const char **failure_name);

// The I command's work: "I" and the slot's JSON object in *reply (malloc'ed,
// the caller frees it); on failure false, with *failure_name a constant text.
bool describe_slot(const cryptoki_module *cards, const CK_SLOT_ID *slot, char **reply,
                   const char **failure_name);

// The failed calls of a card operation (token/card_operations.h), in the order
// they happened: each an error 0xCF02010F, except a failed C_Logout, which
// changes nothing of the outcome and is only a warning 0x8F020125.
void report_card_failures(const card_failures *failures);
