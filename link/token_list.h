// The list of present cards that the token monitor publishes for the command
// exchange (see link_context.h for its lock and event).
#pragma once
#include "token/cryptoki.h"
#include <cstdint>

struct TokenEntry {
    char card_number[33]; // from the token label, zero-terminated
    CK_SLOT_ID slot_id;
};

// A null array with count 0 means that no card is present.
struct TokenList {
    TokenEntry *entries;
    uint32_t count;
};
