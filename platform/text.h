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

// One character of zero-terminated UTF-8 text, for writers that must pass on
// only valid UTF-8: call it at any byte but the terminator. Returns how many
// bytes the character takes (1 to 4) and sets *code_point; bytes that are not
// valid UTF-8 (a stray or missing continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, 0xF8 to 0xFF) come back as one unit with
// U+FFFD, the units utf8_to_wide replaces. A valid character's bytes are the
// text's own, so copying them keeps valid UTF-8 byte for byte.
size_t utf8_next(const char *text, char32_t *code_point);

// The length of text[0, length) without a character that a cut at length left
// incomplete at its end: for a UTF-8 text cut to fit a field.
size_t utf8_cut_length(const char *text, size_t length);

// Whether a character is a control character: C0, DEL or C1. A terminal acts
// on them (escape sequences), so texts from outside never reach one raw.
bool is_control_character(char32_t code_point);

// Copies a URL (scheme://user:password@host... or user:password@host...) into
// out with its password as "***", for texts people read; out is always
// terminated and cut at a character boundary when it does not fit.
void url_hide_password(const char *url, char *out, size_t cap);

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

// Text for a terminal: valid UTF-8 as it is, each invalid sequence (utf8_next's
// unit) as U+FFFD, each control character as "?", so that a text from outside
// (a card's label) cannot drive the terminal.
void buf_append_printable(text_buf *buf, const char *text);

// Which control characters a JSON string escapes. JSON itself forbids only C0.
enum json_controls {
    JSON_ESCAPE_C0,       // DEL and C1 go out as they are
    JSON_ESCAPE_CONTROLS, // all of them, for a text that may reach a terminal
};

// "text" as a JSON string: a backslash before each double quote and backslash,
// each control character that controls names as \u00xx with lower-case hex
// digits; valid UTF-8 goes out byte for byte, each invalid sequence
// (utf8_next's unit) as U+FFFD. A cursor of null only measures; otherwise the
// bytes are written at *cursor, which is advanced past them. Returns the bytes
// produced; writes no terminating NUL.
size_t json_string(const char *text, json_controls controls, char **cursor);
// The same string appended to buf.
void buf_append_json_string(text_buf *buf, const char *text, json_controls controls);
