// Reporting to the event log (Windows) or to standard error (Linux).
// Every failure is reported once, where it happens, with an identifier of
// events/message_ids.h. All operations may be called from any thread, except
// load_message_text (single-threaded "/install" only).
#pragma once
#include <cstdint>
#include <initializer_list>

// The event source's name: what register_event_source opens, "/install"
// registers and the diagnostics look up.
extern const wchar_t EVENT_SOURCE_NAME[];

// Opens the event source EVENT_SOURCE_NAME ("Halvirn Veskan VAV"). A failure is
// reported (0x8F000101) and the process goes on without an event source.
void register_event_source(void);
void deregister_event_source(void);

// Where the error reports go while no event source is open. Off (the default,
// "/debug" and "/install"): a message box on Windows. On (a service, which has
// no desktop: a box would wait on session 0 for a click nobody can give): the
// console lines, as for every other report. Set by the service host before its
// first report.
void report_set_service_mode(bool on);

// Reports the calling thread's last OS error (%1 8-digit hex code, %2 system text).
// Returns the error code that was current on entry.
uint32_t report_win32_error(uint32_t message_id);
[[noreturn]] void report_win32_error_and_exit(uint32_t message_id);

// A failed call of a library that names its own codes: %1 code (8 hex digits),
// %2 the library's text for it, %3 extra or "-" (all UTF-8). Returns code.
uint32_t report_code_failure(uint32_t message_id, uint32_t code, const char *text_utf8,
                             const char *extra_utf8);

// One UTF-8 insertion string (its own fall-back line: "Message X: text").
void report_generic(uint32_t message_id, const char *text_utf8);
// Any number of UTF-8 insertion strings, %1 first.
void report_strings(uint32_t message_id, std::initializer_list<const char *> strings_utf8);
// Events without insertion strings.
inline void report_event(uint32_t message_id)
{
    report_strings(message_id, {});
}

// Console fatal error of the command-line operations: "ERROR: %s: %s\n" with the
// name of the failed call and the system's text for the last OS error, then exit.
[[noreturn]] void fatal_win32_error(const wchar_t *call_name);

// "/install" and "/uninstall": the event source's registration, with
// messages.dll beside the executable as its message and category file. Return
// false with the last OS error set and *failed_call naming the failed call.
bool install_event_source(const wchar_t **failed_call);
bool remove_event_source(const wchar_t **failed_call);

// Formats a catalog text with its UTF-8 insertion strings into one static
// buffer owned by this module; the next call overwrites it. A failure to load
// or format is reported and ends the process.
const wchar_t *load_message_text(uint32_t message_id,
                                 std::initializer_list<const char *> strings_utf8 = {});

// Event type and category chosen from an identifier's severity and facility.
uint16_t event_type_of(uint32_t message_id);
uint16_t event_category_of(uint32_t message_id);
