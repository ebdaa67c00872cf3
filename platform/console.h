// Standard error lines and message boxes: the fall-backs of the event
// reporting and the console operations.
#pragma once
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
