// Reporting to the event log (Windows) or to standard error (Linux).
// Every failure is reported once, where it happens, with an identifier of
// events/message_ids.h. All operations may be called from any thread, except
// load_message_text (single-threaded "/install" only).
#pragma once
#include <cstdint>

// Opens the event source "Halvirn Veskan VAV". A failure is reported (0x8F000101)
// and the process goes on without an event source.
void register_event_source(void);
void deregister_event_source(void);

// Reports the calling thread's last OS error (%1 8-digit hex code, %2 system text).
// Returns the error code that was current on entry.
uint32_t report_win32_error(uint32_t message_id);
[[noreturn]] void report_win32_error_and_exit(uint32_t message_id);

// %1 libcurl code (8 hex digits), %2 libcurl's text, %3 extra (UTF-8) or "-".
// Returns the code it was given.
int report_curl_error(uint32_t message_id, int curl_code, const char *extra_utf8);

// One UTF-8 insertion string.
void report_generic(uint32_t message_id, const char *text_utf8);
// Any number of wide insertion strings, ended by a null pointer.
void report_generic(uint32_t message_id, const wchar_t *first, ...);
// Convenience for events without insertion strings.
inline void report_event(uint32_t message_id)
{
    report_generic(message_id, static_cast<const wchar_t *>(nullptr));
}

// Console fatal error of the command-line operations: "ERROR: %s: %s\n" with the
// name of the failed call and the system's text for the last OS error, then exit.
[[noreturn]] void fatal_win32_error(const wchar_t *call_name);

// Formats a catalog text (optional wide insertion arguments) into one static
// buffer owned by this module; the next call overwrites it.
const wchar_t *load_message_text(uint32_t message_id, ...);

// Event type and category chosen from an identifier's severity and facility.
uint16_t event_type_of(uint32_t message_id);
uint16_t event_category_of(uint32_t message_id);
