// The event limiter of the server link, on a clock of the test's own.
#include "events/message_ids.h"
#include "link/event_limiter.h"
#include "tests/link/link_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace
{

uint64_t clock_ms;

struct LimiterTest : testing::Test {
    event_limiter limiter;

    void SetUp() override
    {
        clock_ms = 0;
        limiter.now_ms = [] { return clock_ms; };
    }
};

struct limit_step {
    uint64_t at_ms;
    uint32_t message_id;
    repeat_rule rule;
    bool in_full;
    const char *summed_up; // the count of the summary written now, or null
};

TEST_F(LimiterTest, FirstInFullThenOneSummaryPerTenMinutes)
{
    const uint32_t request = MSG_CURL_REQUEST_FAILED;
    const uint32_t fetch = MSG_COMMAND_FETCH_FAILED;
    const limit_step steps[] = {
        {0, request, SUMMARISE_REPEATS, true, nullptr},
        {0, fetch, FIRST_ONLY, true, nullptr},
        {3000, request, SUMMARISE_REPEATS, false, nullptr},
        {3000, fetch, FIRST_ONLY, false, nullptr},
        {3000, MSG_SERVER_ERROR_STATUS, SUMMARISE_REPEATS, true, nullptr}, // another kind
        {599999, request, SUMMARISE_REPEATS, false, nullptr},
        {600000, request, SUMMARISE_REPEATS, false, "3"}, // ten minutes after it was written
        {600001, request, SUMMARISE_REPEATS, false, nullptr},
        {1199999, request, SUMMARISE_REPEATS, false, nullptr},
        {1200000, fetch, FIRST_ONLY, false, nullptr}, // summed up by its cause
        {1200000, request, SUMMARISE_REPEATS, false, "3"},
    };
    for (const limit_step &step : steps) {
        SCOPED_TRACE(testing::Message() << step.at_ms << " " << std::hex << step.message_id);
        clock_ms = step.at_ms;
        events_begin();
        bool in_full = limit_failure(&limiter, LINK_EXCHANGE, step.message_id, step.rule);
        std::string events = events_end();
        EXPECT_EQ(in_full, step.in_full);
        if (!events_observable()) {
            continue;
        } else if (step.summed_up == nullptr) {
            EXPECT_THAT(event_ids(events), testing::IsEmpty()) << events;
        } else {
            EXPECT_THAT(event_ids(events), testing::ElementsAre("0x8F010145")) << events;
            EXPECT_EQ(count_events(events, MSG_EVENT_REPEATED, {"0xCF01012B", step.summed_up}), 1)
                << events;
        }
    }

    // The link works again: named once, with the outage's length, and every
    // kind starts afresh.
    clock_ms = 1260000;
    events_begin();
    limit_success(&limiter, LINK_EXCHANGE);
    limit_success(&limiter, LINK_EXCHANGE);
    std::string events = events_end();
    if (events_observable()) {
        EXPECT_THAT(event_ids(events), testing::ElementsAre("0x4F010146")) << events;
        EXPECT_EQ(count_events(events, MSG_SERVER_REACHABLE_AGAIN, {"1260 "}), 1) << events;
    }
    EXPECT_TRUE(limit_failure(&limiter, LINK_EXCHANGE, request, SUMMARISE_REPEATS));
    EXPECT_TRUE(limit_failure(&limiter, LINK_EXCHANGE, fetch, FIRST_ONLY));
}

TEST_F(LimiterTest, SuccessWithoutFailureSaysNothing)
{
    events_begin();
    limit_success(&limiter, LINK_EXCHANGE);
    std::string events = events_end();
    EXPECT_EVENTS(events);
}

// One path of the server fails while the other works: the one that works ends
// nothing, and the outage is over only when every kind that failed works again.
TEST_F(LimiterTest, EachRequestKindEndsOnlyItsOwnOutage)
{
    const struct {
        bool fails;
        link_request request;
        uint32_t message_id;
        bool in_full;
        bool over; // 0x4F010146 now
    } steps[] = {
        {true, LINK_TOKEN_INFO, MSG_SERVER_ERROR_STATUS, true, false},
        {false, LINK_EXCHANGE, 0, false, false},
        {true, LINK_TOKEN_INFO, MSG_SERVER_ERROR_STATUS, false, false},
        {false, LINK_EXCHANGE, 0, false, false},
        // The exchange fails too, with a cause the token post has written.
        {true, LINK_EXCHANGE, MSG_SERVER_ERROR_STATUS, false, false},
        {false, LINK_TOKEN_INFO, 0, false, false},
        {false, LINK_EXCHANGE, 0, false, true},
        // Over: every failure is written in full again. A set-up failure ends
        // with a request of either kind that works.
        {true, LINK_SETUP, MSG_SERVER_ERROR_STATUS, true, false},
        {false, LINK_TOKEN_INFO, 0, false, true},
    };
    for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
        SCOPED_TRACE(i);
        clock_ms += 3000;
        events_begin();
        if (steps[i].fails)
            EXPECT_EQ(
                limit_failure(&limiter, steps[i].request, steps[i].message_id, SUMMARISE_REPEATS),
                steps[i].in_full);
        else
            limit_success(&limiter, steps[i].request);
        std::string events = events_end();
        if (steps[i].over) {
            EXPECT_EVENTS(events, "0x4F010146");
        } else {
            EXPECT_EVENTS(events);
        }
    }
}

} // namespace
