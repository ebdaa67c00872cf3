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

// A growing UTF-8 text, always terminated once anything was appended. A failed
// allocation marks it, so that the caller can drop the whole text instead of
// using half of it. Starts as {}; the owner frees data with free().
struct text_buf {
    char *data;
    size_t length;
    size_t cap;
    bool failed;
};
void buf_append(text_buf *buf, const char *text, size_t n);
void buf_append_str(text_buf *buf, const char *text);
