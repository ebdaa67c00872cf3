// The running service's status record: its text, the short line for systemd,
// and the writer's pace, written through the real platform (a file in a
// runtime folder of the test's own on Linux, the volatile registry value under
// Wine), on clocks of the test's own.
#include "events/message_ids.h"
#include "link/service_status.h"
#include "platform/os_error.h"
#include "platform/status_record.h"
#include "tests/support/events_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

TEST(StatusTime, TextAndBackOverCalendarEdges)
{
    const struct {
        int64_t seconds;
        const char *text;
    } cases[] = {
        {1, "1970-01-01T00:00:01Z"},          {951782400, "2000-02-29T00:00:00Z"},
        {951868800, "2000-03-01T00:00:00Z"},  {1709164800, "2024-02-29T00:00:00Z"},
        {1798761599, "2026-12-31T23:59:59Z"}, {1798761600, "2027-01-01T00:00:00Z"},
        {4102444800, "2100-01-01T00:00:00Z"},
    };
    for (const auto &c : cases) {
        char text[32];
        status_time_text(c.seconds, text, sizeof text);
        EXPECT_STREQ(c.text, text);
        int64_t back = 0;
        EXPECT_TRUE(status_time_parse(c.text, &back)) << c.text;
        EXPECT_EQ(c.seconds, back) << c.text;
    }
    for (const char *bad :
         {"", "2026-12-13", "2026-12-13T12:03:05", "2026-13-01T00:00:00Z", "2026-12-13T24:00:00Z",
          "2026-12-13T12:03:05Z ", "1969-12-31T23:59:59Z"}) {
        int64_t seconds = 7;
        EXPECT_FALSE(status_time_parse(bad, &seconds)) << bad;
    }
}

status_facts sample_facts()
{
    status_facts facts = {1797120000, 1797120300, LINK_TOKEN_INFO, 2, {0, 0}, 0, false, 1797120301};
    facts.server_out_since[LINK_EXCHANGE] = 1797120200;
    facts.card_service_out_since = 1797120100;
    return facts;
}

std::string fields(const status_facts &f)
{
    char text[256];
    snprintf(text, sizeof text, "%lld %lld %d %d %lld %lld %lld %d %lld",
             static_cast<long long>(f.started), static_cast<long long>(f.last_contact),
             static_cast<int>(f.last_request), static_cast<int>(f.cards),
             static_cast<long long>(f.server_out_since[0]),
             static_cast<long long>(f.server_out_since[1]),
             static_cast<long long>(f.card_service_out_since), f.stopped ? 1 : 0,
             static_cast<long long>(f.written));
    return text;
}

TEST(StatusRecordText, ReadsBackWhatItWrites)
{
    status_facts written = sample_facts();
    char text[STATUS_TEXT_SIZE];
    status_format(&written, text, sizeof text);
    EXPECT_STREQ("state=running\nstarted=2026-12-13T00:00:00Z\nwritten=2026-12-13T00:05:01Z\n"
                 "last_contact=2026-12-13T00:05:00Z\nlast_request=token_info\ncards=2\n"
                 "outage_token_info=-\noutage_exchange=2026-12-13T00:03:20Z\n"
                 "outage_card_service=2026-12-13T00:01:40Z\n",
                 text);
    status_facts read = {};
    ASSERT_TRUE(status_parse(text, &read));
    EXPECT_EQ(fields(written), fields(read));

    // Nothing known yet, and a clean stop.
    status_facts fresh = {1797120000, 0, LINK_EXCHANGE, -1, {0, 0}, 0, true, 1797120000};
    status_format(&fresh, text, sizeof text);
    ASSERT_TRUE(status_parse(text, &read)) << text;
    EXPECT_EQ(-1, read.cards);
    EXPECT_EQ(0, read.last_contact);
    EXPECT_TRUE(read.stopped);

    // A newer writer's extra field is skipped; a record without its state or
    // time, or with a broken value, is no record.
    EXPECT_TRUE(status_parse("state=running\nwritten=2026-12-13T00:05:01Z\nnew_field=x\n", &read));
    for (const char *bad : {"", "cards=1\n", "state=running\n", "written=2026-12-13T00:05:01Z\n",
                            "state=maybe\nwritten=2026-12-13T00:05:01Z\n",
                            "state=running\nwritten=2026-12-13T00:05:01Z\ncards=one\n",
                            "state=running\nwritten=2026-12-13T00:05:01Z\nno equals sign\n",
                            "state=running\nwritten=yesterday\n"})
        EXPECT_FALSE(status_parse(bad, &read)) << bad;
}

TEST(StatusShortLine, CardsContactAndOutages)
{
    status_facts facts = {1797120000, 0, LINK_EXCHANGE, -1, {0, 0}, 0, false, 0};
    status_facts one = facts;
    one.cards = 1;
    one.last_contact = 1797163385; // 12:03:05
    status_facts two = one;
    two.cards = 2;
    status_facts none = one;
    none.cards = 0;
    status_facts out = two;
    out.server_out_since[LINK_TOKEN_INFO] = 1797163500;
    out.server_out_since[LINK_EXCHANGE] = 1797163440;
    out.card_service_out_since = 1797163560;
    const struct {
        status_facts facts;
        const char *line;
    } cases[] = {
        {facts, "Running; no card list posted yet; no contact yet"},
        {none, "Running; 0 cards; last contact 12:03:05 UTC"},
        {one, "Running; 1 card; last contact 12:03:05 UTC"},
        {two, "Running; 2 cards; last contact 12:03:05 UTC"},
        {out, "Running; 2 cards; last contact 12:03:05 UTC; server unreachable since 12:04:00 "
              "UTC; card service down since 12:06:00 UTC"},
    };
    for (const auto &c : cases) {
        char line[200];
        status_short_line(&c.facts, line, sizeof line);
        EXPECT_STREQ(c.line, line);
    }
}

int64_t wall_clock;

struct StatusWriterTest : testing::Test {
    service_status status;
    std::string folder;

    void SetUp() override
    {
        wall_clock = 1797120000;
        status.now = [] { return wall_clock; };
#ifndef _WIN32
        char pattern[] = "/tmp/vav-status-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder = pattern;
        setenv("RUNTIME_DIRECTORY", folder.c_str(), 1);
#endif
    }

    void TearDown() override
    {
#ifndef _WIN32
        std::string path = folder + "/status";
        unlink(path.c_str());
        rmdir(folder.c_str());
        unsetenv("RUNTIME_DIRECTORY");
#endif
    }

    status_facts read_back()
    {
        status_facts facts = {};
        EXPECT_EQ(0u, status_read(&facts));
        return facts;
    }
};

TEST_F(StatusWriterTest, AtMostOnceASecondAndOnceAMinuteAllTheSame)
{
    status_started(&status);
    EXPECT_EQ(STATUS_REWRITE_MS, status_write_due(&status, 5000));
    EXPECT_EQ(-1, read_back().cards);

    // A burst: the first change waits for the gap, the last one is in it.
    wall_clock += 1;
    status_request_done(&status, LINK_TOKEN_INFO, true);
    status_cards_posted(&status, 1);
    EXPECT_EQ(600u, status_write_due(&status, 5400));
    EXPECT_EQ(-1, read_back().cards);
    status_cards_posted(&status, 2);
    EXPECT_EQ(STATUS_REWRITE_MS, status_write_due(&status, 6000));
    status_facts facts = read_back();
    EXPECT_EQ(2, facts.cards);
    EXPECT_EQ(wall_clock, facts.last_contact);
    EXPECT_EQ(LINK_TOKEN_INFO, facts.last_request);

    // Nothing new: written again after a minute, so that its time tells that
    // the service runs.
    EXPECT_EQ(30000u, status_write_due(&status, 36000));
    wall_clock += 60;
    EXPECT_EQ(STATUS_REWRITE_MS, status_write_due(&status, 66000));
    EXPECT_EQ(wall_clock, read_back().written);

    // An outage from its first failure, not its last; over at the next success.
    status_request_done(&status, LINK_EXCHANGE, false);
    int64_t began = wall_clock;
    wall_clock += 5;
    status_request_done(&status, LINK_EXCHANGE, false);
    status_card_service(&status, true);
    status_write_due(&status, 72000);
    facts = read_back();
    EXPECT_EQ(began, facts.server_out_since[LINK_EXCHANGE]);
    EXPECT_EQ(0, facts.server_out_since[LINK_TOKEN_INFO]);
    EXPECT_EQ(wall_clock, facts.card_service_out_since);
    status_request_done(&status, LINK_EXCHANGE, true);
    status_card_service(&status, false);
    status_write_due(&status, 80000);
    facts = read_back();
    EXPECT_EQ(0, facts.server_out_since[LINK_EXCHANGE]);
    EXPECT_EQ(0, facts.card_service_out_since);

    // The stop is written at once.
    status_write_stopped(&status);
    EXPECT_TRUE(read_back().stopped);
}

#ifndef _WIN32
TEST_F(StatusWriterTest, AFailedWriteIsToldOnceUntilOneWorks)
{
    if (!events_observable())
        GTEST_SKIP() << "events are not observable here";
    std::string gone = folder + "/gone";
    setenv("RUNTIME_DIRECTORY", gone.c_str(), 1);
    events_begin();
    status_started(&status);
    status_write_due(&status, 1000);
    status_cards_posted(&status, 1);
    status_write_due(&status, 3000);
    std::string captured = events_end();
    EXPECT_EQ(1, count_events(captured, MSG_STATUS_RECORD_WRITE_FAILED,
                              {"/gone/status", "00000002", "open"}))
        << captured;

    // Written again: the next failure is a new one.
    ASSERT_EQ(0, mkdir(gone.c_str(), 0755));
    status_cards_posted(&status, 2);
    status_write_due(&status, 5000);
    std::string path = gone + "/status";
    unlink(path.c_str());
    rmdir(gone.c_str());
    events_begin();
    status_cards_posted(&status, 3);
    status_write_due(&status, 7000);
    captured = events_end();
    EXPECT_EQ(1, count_events(captured, MSG_STATUS_RECORD_WRITE_FAILED)) << captured;
}
#endif

} // namespace
