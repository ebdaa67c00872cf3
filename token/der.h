// A small DER walker: finds one element of a DER value along a path of tags,
// enough to read a certificate's extensions. Pure functions; any thread.
#pragma once
#include <cstddef>
#include <cstdint>

// Path markers of der_extract: 0xFE makes the next tag optional; 0xFF after a
// tag descends into the element it matched instead of stepping over it.
constexpr uint8_t DER_OPTIONAL = 0xFE;
constexpr uint8_t DER_DESCEND = 0xFF;

// Walks data along path and returns true with *contents / *contents_length
// pointing at the contents of the element matched by the path's last tag (a
// view into data, not a copy). end_offset, when given, receives the offset in
// data just past that element. Only short lengths and the one- and two-octet
// long forms are read; anything else fails.
bool der_extract(const uint8_t *data, size_t length, const uint8_t *path, size_t path_length,
                 const uint8_t **contents, size_t *contents_length, uint32_t *end_offset);
