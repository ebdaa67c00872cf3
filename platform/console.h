// Standard error lines and message boxes: the fall-backs of the event
// reporting and the console operations.
#pragma once
#include <cstddef>
#include <cstdint>

// printf-style narrow text to standard error. Linux writes it with a single
// write() so lines of different threads never interleave. Narrow arguments only.
void console_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// prefix, then the wide text, then a line break ("Param: %S\n").
void console_wide_line(const char *prefix, const wchar_t *text);

// The wide line "ERROR: %s: %s\n" of the command-line operations.
void console_error_line(const wchar_t *call_name, const wchar_t *text);

// A system-modal warning box with an OK button (Windows); Linux, which has no
// one to click it, writes "<caption>: <text>" to standard error instead.
void message_box(const wchar_t *text, const wchar_t *caption);

// UTF-8 text to standard output, as it is (a console on Windows shows it as
// UTF-8 too). Returns false when it could not be written.
bool console_write_out(const char *text_utf8, size_t length);
