// A small strict JSON validator (RFC 8259 grammar) for the fuzz targets.
// Strings are checked byte by byte: a raw byte below 0x20 is refused, and bytes
// of 0x80 and above must form well-formed UTF-8 (RFC 3629), as a server's JSON
// parser wants them.
#pragma once
#include <cstddef>

// True when text[0..length) is exactly one JSON value, with no bytes after it.
bool json_is_valid(const char *text, size_t length);
