// The message module: the catalog's texts for the console operations ("/install").
// Windows: messages.dll through FormatMessageW. Linux: the texts that the layer
// above renders from its compiled-in catalog. Single-threaded use.
#pragma once
#include "platform/eventlog.h"

#include <cstddef>
#include <cstdint>

// A loaded message module. Kept for the life of the process: there is no close.
typedef uintptr_t message_module;
constexpr message_module MESSAGE_MODULE_NOT_LOADED = ~static_cast<uintptr_t>(0);

// Loads the message module at path (Linux: the texts that render gives, path
// unused). 0 with the last OS error set on failure.
message_module message_module_load(const wchar_t *path, eventlog_render_proc render);

// Formats message_id's text from module in the user's language into buf (cap
// characters), %1..%count taken from strings. Returns the length, or 0 with the
// last OS error set.
size_t message_module_format(message_module module, uint32_t message_id,
                             const wchar_t *const *strings, uint16_t count, wchar_t *buf,
                             size_t cap);
