// Capturing the events that the code under test reports.
//
// Linux: the event log is standard error, one line per event, "0x" + 8
// upper-case hex digits + " " + text. Windows (the tests run under Wine): the
// events go to Wine's event log, out of a test's reach, so assertions on event
// lines are made only where events_observable() holds.
//
// With no event source open, report_generic writes "Message XXXXXXXX" and its
// texts to the console instead, which a test can read on both platforms
// (console_events_of). Other report operations name no identifier there.
//
// The captured text is returned by value; nothing here needs freeing.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

bool events_observable(void);

// Opens the event source where events can be seen, then captures standard
// error until events_end, which returns what was written. Not nested.
void events_begin(void);
std::string events_end(void);

// Closes the event source (left closed), then captures standard error until
// events_end.
void console_events_begin(void);

// Standard error written while fn runs with no event source open.
template <typename Fn> std::string console_events_of(Fn &&fn)
{
    console_events_begin();
    fn();
    return events_end();
}

// Number of event lines with this identifier whose text holds every one of
// inserts.
int count_events(const std::string &captured, uint32_t id,
                 std::initializer_list<const char *> inserts = {});

// The identifiers ("0x" and 8 hex digits) of the event lines, in order.
std::vector<std::string> event_ids(const std::string &captured);

// Whether id_hex (8 hex digits, no "0x") appears anywhere in captured: matches
// both an event line and a console line.
bool reported(const std::string &captured, const char *id_hex);
