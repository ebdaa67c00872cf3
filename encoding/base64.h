// Base64 (RFC 4648, standard alphabet, "=" padding, one line), in place.
#pragma once
#include <cstddef>

// Returns the encoded length. With a destination, writes the text and a zero
// byte after it; destination may be the buffer that holds the source at its
// start (it must then hold length + 1 bytes).
size_t base64_encode(const unsigned char *source, size_t count, char *destination);

// Decodes text over itself and puts a zero byte after the decoded bytes.
// Returns false, with a count of 0, after reporting 0xCF030137.
bool base64_decode_in_place(char *text, size_t length, size_t *decoded_count);
