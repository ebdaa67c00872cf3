/*
 * Captures the events that the code under test writes by redirecting standard error through
 * googletest between events_begin and events_end, then counts the captured lines by event
 * identifier. events_begin registers the event source only where events are observable, which is
 * everywhere but Windows.
 */
#include "tests/token/events_capture.h"
#include "events/report.h"

#include <cstdio>
#include <gtest/gtest.h>

bool events_observable(void)
{
#if defined(_WIN32)
    return false;
#else
    return true;
#endif
}

void events_begin(void)
{
    if (events_observable())
        register_event_source();
    testing::internal::CaptureStderr();
}

std::string events_end(void)
{
    return testing::internal::GetCapturedStderr();
}

// A line counts only if its first 10 characters are "0x" followed by the eight uppercase hex
// digits of id. A last line without a newline is still read, and empty inserts match every such
// line.
int count_events(const std::string &captured, uint32_t id,
                 std::initializer_list<const char *> inserts)
{
    char prefix[16];
    snprintf(prefix, sizeof prefix, "0x%08X", static_cast<unsigned>(id));
    int found = 0;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        if (end == std::string::npos)
            end = captured.size();
        std::string line = captured.substr(start, end - start);
        start = end + 1;
        if (line.compare(0, 10, prefix) != 0)
            continue;
        bool all = true;
        for (const char *insert : inserts)
            all = all && line.find(insert) != std::string::npos;
        if (all)
            found++;
    }
    return found;
}
