// The event log, where events meet the system. Windows:
// RegisterEventSourceW/ReportEventW. Linux: standard error, one line per event,
// its text rendered by the layer above. Any thread may write.
#pragma once
#include <cstddef>
#include <cstdint>

// Renders an event's text with its insertion strings, for a system whose event
// log has no message table (Linux); Windows never calls it. On success *text is
// a malloc'ed UTF-8 text that the callee frees, or null when there is no such
// text; false when memory ran out.
typedef bool (*eventlog_render_proc)(uint32_t message_id, const wchar_t *const *strings,
                                     uint16_t count, const char *line_break, char **text);

// An event source handle. Three states matter to callers: not yet opened
// (EVENTLOG_NOT_OPENED, which is not null and is refused by every write), open,
// and none (EVENTLOG_NONE). Nothing to free but through eventlog_close.
typedef uintptr_t eventlog_handle;
constexpr eventlog_handle EVENTLOG_NOT_OPENED = ~static_cast<uintptr_t>(0);
constexpr eventlog_handle EVENTLOG_NONE = 0;

// Opens the local event source source_name; EVENTLOG_NONE with the last OS
// error set on failure. render is kept for every later write.
eventlog_handle eventlog_open(const wchar_t *source_name, eventlog_render_proc render);
void eventlog_close(eventlog_handle source);

// Writes one event with its insertion strings (%1 first). Returns false with the
// last OS error set when the event log refuses it.
bool eventlog_write(eventlog_handle source, uint16_t type, uint16_t category, uint32_t message_id,
                    const wchar_t *const *strings, uint16_t count);

// The event source's registration, which the event viewer reads to render the
// events: the file named message_file beside the executable as the message and
// the category file of category_count categories, in the Application log.
// Linux: nothing to register. Both return false with the last OS error set and
// *failed_call naming the failed call; removing a source that is not
// registered succeeds.
bool eventlog_register_source(const wchar_t *source_name, const wchar_t *message_file,
                              uint32_t category_count, const wchar_t **failed_call);
bool eventlog_unregister_source(const wchar_t *source_name, const wchar_t **failed_call);
// Whether the event source is registered and where its message file is. A
// system without a registry of sources (Linux) gives false for *applicable.
// *file_exists tells whether the registered file (environment strings
// expanded, into message_file, UTF-8) exists.
struct eventlog_source_record {
    bool applicable;
    bool registered;
    char message_file[1024];
    bool file_exists;
};
void eventlog_source_query(const wchar_t *source_name, eventlog_source_record *record);
