// The portable part of the event capture; events_observable is in the OS parts.
#include "tests/support/events_capture.h"
#include "events/report.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>

void events_begin(void)
{
    if (events_observable())
        register_event_source();
    testing::internal::CaptureStderr();
}

void console_events_begin(void)
{
    // Leaves the source closed, so reports during the capture take the console path.
    deregister_event_source();
    testing::internal::CaptureStderr();
}

std::string events_end(void)
{
    return testing::internal::GetCapturedStderr();
}

int count_events(const std::string &captured, uint32_t id,
                 std::initializer_list<const char *> inserts)
{
    // The identifier as event lines begin: "0x" and eight upper-case hex digits, so id 0x1234ABCD
    // gives "0x1234ABCD".
    char prefix[16];
    snprintf(prefix, sizeof prefix, "0x%08X", static_cast<unsigned>(id));
    int found = 0;
    size_t start = 0;
    while (start < captured.size()) {
        size_t end = captured.find('\n', start);
        // A final line without a newline is still checked.
        if (end == std::string::npos)
            end = captured.size();
        std::string line = captured.substr(start, end - start);
        start = end + 1;
        // Only the first 10 characters are compared, and every insert must occur somewhere in the
        // line, so an empty inserts list counts each line with the id.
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

std::vector<std::string> event_ids(const std::string &captured)
{
    std::vector<std::string> ids;
    std::istringstream lines(captured);
    std::string line;
    while (std::getline(lines, line)) {
        // At least ten characters, starting with "0x", with characters 2 to 9 upper-case hex;
        // npos, meaning an all-hex line, also passes.
        if (line.size() >= 10 && line.compare(0, 2, "0x") == 0 &&
            line.find_first_not_of("0123456789ABCDEF", 2) >= 10)
            ids.push_back(line.substr(0, 10));
    }
    return ids;
}

bool reported(const std::string &captured, const char *id_hex)
{
    return captured.find(id_hex) != std::string::npos;
}
