// Every identifier of events/message_ids.h with its name, for the catalog tests.
// The list comes from the catalog itself (MESSAGE_IDS, generated from
// events/messages.mc): nothing to add here for a new event.
#pragma once
#include "events/message_ids.h"

struct KnownId {
    uint32_t id;
    const char *name;
};

// clang-format off
#define VAV_KNOWN_ID(name) {name, #name},
// clang-format on
inline constexpr KnownId known_ids[] = {MESSAGE_IDS(VAV_KNOWN_ID)};
#undef VAV_KNOWN_ID
