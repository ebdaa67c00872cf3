// The message catalog compiled into the Linux build, generated from
// events/messages.mc (Windows carries the same catalog as a message table).
#pragma once
#include <cstdint>

// The UTF-8 text of an identifier in English or Dutch, with %1..%3 placeholders
// unfilled; null for an identifier the catalog does not hold.
const char *catalog_text(uint32_t message_id, bool dutch);
