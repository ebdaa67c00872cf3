// The calling thread's last OS error, and the system's text for an error code.
// Windows: GetLastError/SetLastError and FormatMessageW.
// Linux: a per-thread value (errno codes) and strerror, except for the loader's
// own texts (see platform/module.h).
#pragma once
#include <cstddef>
#include <cstdint>

uint32_t os_last_error(void);
void os_set_last_error(uint32_t code);
// Sets the last error together with a text of its own (the Linux loader's
// message), which os_error_text returns for that code on this thread until the
// next call. Windows ignores the text: the system's own is better there.
void os_set_last_error_text(uint32_t code, const char *text_utf8);

// Writes the system's text for code into buf (always terminated, cut to cap),
// without a trailing line break. Returns false when the system has no text; the
// last error is then the lookup's own error.
bool os_error_text(uint32_t code, wchar_t *buf, size_t cap);
// The same text in UTF-8, for an event's insertion string; empty (and false)
// when the system has none.
bool os_error_utf8(uint32_t code, char *buf, size_t cap);

// Codes that shared code compares against.
extern const uint32_t OS_ERROR_NOT_FOUND;     // ERROR_FILE_NOT_FOUND / ENOENT
extern const uint32_t OS_ERROR_MORE_DATA;     // ERROR_MORE_DATA / EOVERFLOW
extern const uint32_t OS_ERROR_INVALID_DATA;  // ERROR_INVALID_DATA / EINVAL
extern const uint32_t OS_ERROR_ACCESS_DENIED; // ERROR_ACCESS_DENIED / EACCES
