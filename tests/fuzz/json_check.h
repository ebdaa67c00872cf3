// A small strict JSON validator (RFC 8259 grammar) for the fuzz targets.
// Strings are checked byte by byte: a raw byte below 0x20 is refused, bytes of
// 0x80 and above pass, since token texts cross the server link unconverted.
#pragma once
#include <cstddef>

// True when text[0..length) is exactly one JSON value, with no bytes after it.
bool json_is_valid(const char *text, size_t length);
