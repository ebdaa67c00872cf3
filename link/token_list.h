// The shared list of present cards: written only by the token monitor thread,
// read by the command exchange thread, both under token_list_lock.
#pragma once
#include "platform/sync.h"
#include "token/cryptoki.h"
#include <cstdint>
#include <mutex>

struct TokenEntry {
    char card_number[33]; // from the token label, zero-terminated
    CK_SLOT_ID slot_id;
};

// A null array with count 0 means that no card is present.
struct TokenList {
    TokenEntry *entries;
    uint32_t count;
};

extern TokenList token_list;
extern std::mutex token_list_lock;
// Manual-reset, created by the Coordinator; set under the lock at every
// publication of a non-empty list.
extern os_handle *token_list_event;
