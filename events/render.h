// The catalog's texts with their insertion strings filled in, for the platforms
// whose event writer has no message table of its own (Linux).
#pragma once
#include <cstdint>

// Renders message_id's text in the locale's language (Dutch for an nl locale)
// with strings as %1..%count; %n gives line_break. On success *text is a
// malloc'ed UTF-8 text the caller frees, or null when the catalog holds no such
// text. Returns false when memory ran out. Any thread may call it.
bool render_catalog_text(uint32_t message_id, const wchar_t *const *strings, uint16_t count,
                         const char *line_break, char **text);
