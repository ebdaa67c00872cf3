// Text conversions. Texts are UTF-8 inside the system; wide text is used only
// where the event log wants it (UTF-16 on Windows, UTF-32 on Linux).
#pragma once
#include <cstddef>

// Converts zero-terminated UTF-8 into out (capacity in characters). The result
// is always terminated; a text that does not fit is cut at a character boundary.
// Invalid sequences become U+FFFD. Returns the characters written, without the
// terminator.
size_t utf8_to_wide(const char *text, wchar_t *out, size_t cap);

// The reverse, for writing wide text to a byte stream. Same contract; cap in bytes.
size_t wide_to_utf8(const wchar_t *text, char *out, size_t cap);
