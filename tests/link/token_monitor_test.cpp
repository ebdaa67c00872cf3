// The token monitor's pieces: card numbers, publication and the post schedule.
#include "link/link_internal.h"
#include "link/threads.h"
#include "link/protocol.h"
#include "platform/alloc.h"
#include "platform/sync.h"
#include "tests/link/link_support.h"

#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using testing::ElementsAre;
using testing::ElementsAreArray;

namespace
{

// A 32-byte label: text, then blank padding.
void make_label(CK_UTF8CHAR label[32], const char *text)
{
    memset(label, ' ', 32);
    memcpy(label, text, strnlen(text, 32));
}

TEST(CardNumber, FromLabel)
{
    const struct {
        const char *label;
        const char *card_number;
    } cases[] = {
        {"VAV-pas 042", "42"},
        {"VAV-pas", ""},
        {"VAV-pas 000", ""},
        {"VAV-pas 00x7 b", "x7 b"}, // the rest after the zeros, as it is
        {"VAV-pas 12\t", "12\t"},   // only blanks are dropped at the end
        {"7", "7"},
        {"12345678901234567890123456789012", "12345678901234567890123456789012"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        CK_UTF8CHAR label[32];
        make_label(label, c.label);
        char card_number[33];
        memset(card_number, 'z', sizeof card_number);
        card_number_from_label(label, card_number);
        EXPECT_STREQ(card_number, c.card_number);
    }
}

struct PublishTest : testing::Test {
    void SetUp() override
    {
        test_context()->token_list_event = event_create(true, false);
    }
    void TearDown() override
    {
        publish_token_list(test_context(), nullptr, 0);
        handle_close(test_context()->token_list_event);
        test_context()->token_list_event = nullptr;
    }
    static bool event_is_set(void)
    {
        return wait_one(test_context()->token_list_event, 0) == 0;
    }
};

TEST_F(PublishTest, ReplacesTheListAndWakesOnlyForCards)
{
    TokenRecord records[2] = {};
    records[0].slot_id = 7;
    make_label(records[0].token.label, "VAV-pas 0042");
    records[1].slot_id = 3;
    make_label(records[1].token.label, "VAV-pas 17");

    ASSERT_TRUE(publish_token_list(test_context(), records, 2));
    ASSERT_EQ(test_context()->token_list.count, 2u);
    EXPECT_STREQ(test_context()->token_list.entries[0].card_number, "42");
    EXPECT_EQ(test_context()->token_list.entries[0].slot_id, 7u);
    EXPECT_STREQ(test_context()->token_list.entries[1].card_number, "17");
    EXPECT_EQ(test_context()->token_list.entries[1].slot_id, 3u);
    EXPECT_TRUE(event_is_set());

    event_reset(test_context()->token_list_event);
    ASSERT_TRUE(publish_token_list(test_context(), records, 0));
    EXPECT_EQ(test_context()->token_list.entries, nullptr);
    EXPECT_EQ(test_context()->token_list.count, 0u);
    EXPECT_FALSE(event_is_set());
}

TEST_F(PublishTest, NoMemoryKeepsThePreviousList)
{
    TokenRecord record = {};
    record.slot_id = 5;
    make_label(record.token.label, "VAV-pas 5");
    ASSERT_TRUE(publish_token_list(test_context(), &record, 1));
    event_reset(test_context()->token_list_event);

    events_begin();
    alloc_fail_only(0);
    bool ok = publish_token_list(test_context(), &record, 1);
    alloc_fail_never();
    std::string events = events_end();
    EXPECT_FALSE(ok);
    EXPECT_EVENTS(events, "0xC0FF0126");
    ASSERT_EQ(test_context()->token_list.count, 1u);
    EXPECT_STREQ(test_context()->token_list.entries[0].card_number, "5");
    EXPECT_FALSE(event_is_set());
}

// The server fails the first `failures` posts of the document. Repeats of an
// event within ten minutes are only counted; the link working again is named.
struct schedule_case {
    int failures;
    bool delivered;
    std::vector<uint32_t> pauses;
    std::vector<std::string> events;
};

// A document that gives up sets token_list_event to wake the exchange thread.
struct TokenPostTest : testing::Test {
    void SetUp() override
    {
        test_context()->token_list_event = event_create(true, false);
    }
    void TearDown() override
    {
        handle_close(test_context()->token_list_event);
        test_context()->token_list_event = nullptr;
    }
};

TEST_F(TokenPostTest, RetriesWithGrowingPausesThenKeepsTheDocument)
{
    const schedule_case cases[] = {
        {0, true, {}, {}},
        {2, true, {5000, 10000}, {"0xCF01012D", "0xCF010128", "0x4F010146"}},
        {5, false, {5000, 10000, 15000, 20000}, {"0xCF01012D", "0xCF010128", "0xCF010129"}},
    };
    for (const schedule_case &c : cases) {
        SCOPED_TRACE(c.failures);
        link_test_setup();
        if (c.failures > 0)
            set_fault(R"({"kind": "status", "status": 503, "path": "/vav/v1/token_info", )"
                      R"("count": )" +
                      std::to_string(c.failures) + "}");
        record_sleeps();
        events_begin();
        bool delivered = post_token_info(test_context(), strdup("[{\"doc\":1}]"));
        std::string captured = events_end();
        EXPECT_EQ(delivered, c.delivered);
        EXPECT_THAT(recorded_sleeps(), ElementsAreArray(c.pauses));
        if (events_observable()) {
            EXPECT_THAT(event_ids(captured), ElementsAreArray(c.events)) << captured;
        }
        std::vector<std::string> posts = server_requests("/vav/v1/token_info");
        EXPECT_EQ(posts.size(), static_cast<size_t>(c.failures < 5 ? c.failures + 1 : 5));
        for (const std::string &post : posts)
            EXPECT_EQ(json_text(post, "body"), "[{\"doc\":1}]");
        EXPECT_EQ(token_info_pending(test_context()), !c.delivered);
    }
}

// Server down, then up: the document that gave up is delivered by the next post
// of it, exactly once; a newer document replaces it.
TEST_F(TokenPostTest, WaitingDocumentDeliveredOnceWhenTheServerIsBack)
{
    const test_server_info &server = link_test_setup();
    record_sleeps();
    write_config("https://127.0.0.1:1", nullptr); // nothing listens there
    EXPECT_FALSE(post_token_info(test_context(), strdup("[{\"doc\":1}]")));
    EXPECT_TRUE(token_info_pending(test_context()));
    EXPECT_FALSE(post_pending_token_info(test_context(), false)); // still down: it waits on
    EXPECT_TRUE(token_info_pending(test_context()));

    write_config(server.base_url, nullptr);
    events_begin();
    EXPECT_TRUE(post_pending_token_info(test_context(), false));
    std::string events = events_end();
    EXPECT_EVENTS(events, "0x4F010146");
    EXPECT_FALSE(token_info_pending(test_context()));
    EXPECT_FALSE(post_pending_token_info(test_context(), false)); // nothing is posted twice
    std::vector<std::string> posts = server_requests("/vav/v1/token_info");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json_text(posts[0], "body"), "[{\"doc\":1}]");

    // A newer document, itself delivered, leaves nothing waiting.
    write_config("https://127.0.0.1:1", nullptr);
    EXPECT_FALSE(post_token_info(test_context(), strdup("[{\"doc\":2}]")));
    write_config(server.base_url, nullptr);
    EXPECT_TRUE(post_token_info(test_context(), strdup("[{\"doc\":3}]")));
    EXPECT_FALSE(token_info_pending(test_context()));
    EXPECT_FALSE(post_pending_token_info(test_context(), false));
    posts = server_requests("/vav/v1/token_info");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(json_text(posts[1], "body"), "[{\"doc\":3}]");
}

// A waiting document is being posted (slowly) when a newer one comes: the newer
// one goes after it, so the server ends with the newest.
TEST_F(TokenPostTest, NewerDocumentWaitsForThePostInFlight)
{
    link_test_setup();
    record_sleeps();
    set_fault(R"({"kind": "status", "status": 503, "path": "/vav/v1/token_info", "count": 5})");
    EXPECT_FALSE(post_token_info(test_context(), strdup("[{\"doc\":1}]")));
    set_fault(R"({"kind": "slow", "delay": 2, "path": "/vav/v1/token_info", "count": 1})");

    std::thread retry([&] { EXPECT_TRUE(post_pending_token_info(test_context(), false)); });
    // The retry's request has reached the server before the newer post starts.
    control_get("/wait_request?path=/vav/v1/token_info&index=5&timeout=20");
    EXPECT_TRUE(post_token_info(test_context(), strdup("[{\"doc\":2}]")));
    retry.join();

    std::vector<std::string> posts = server_requests("/vav/v1/token_info");
    ASSERT_EQ(posts.size(), 7u);
    EXPECT_EQ(json_text(posts[5], "body"), "[{\"doc\":1}]");
    EXPECT_EQ(json_text(posts[6], "body"), "[{\"doc\":2}]");
    // The newer post went out after the slow answer, not beside it (the
    // server's clock, so no thread of ours has to be scheduled in time).
    EXPECT_GE(std::stod(json_text(posts[6], "received_at")),
              std::stod(json_text(posts[5], "answered_at")));
    EXPECT_FALSE(token_info_pending(test_context()));
}

TEST_F(TokenPostTest, FinalPostDropsTheWaitingDocument)
{
    link_test_setup();
    record_sleeps();
    set_fault(R"({"kind": "status", "status": 503, "path": "/vav/v1/token_info", "count": 5})");
    EXPECT_FALSE(post_token_info(test_context(), strdup("[{\"doc\":1}]")));
    EXPECT_TRUE(post_final_token_info(test_context(), 5));
    EXPECT_FALSE(token_info_pending(test_context()));
    EXPECT_FALSE(post_pending_token_info(test_context(), false));
    // Nothing goes after the final "[]", not even a new document.
    EXPECT_FALSE(post_token_info(test_context(), strdup("[{\"doc\":2}]")));
    std::vector<std::string> posts = server_requests("/vav/v1/token_info");
    ASSERT_EQ(posts.size(), 6u);
    EXPECT_EQ(json_text(posts[5], "body"), "[]");
}

// The status record counts the cards of the list the server holds: after the
// final "[]" that is none, unless the server never took it.
TEST_F(TokenPostTest, FinalPostCountsNoCardsOnceTheServerTookIt)
{
    const struct {
        bool final_taken;
        int32_t cards_after;
    } cases[] = {{true, 0}, {false, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.final_taken);
        link_test_setup();
        record_sleeps();
        EXPECT_TRUE(post_token_info(test_context(), strdup("[{\"slot_id\":0}]")));
        EXPECT_EQ(test_context()->status.facts.cards, 1);
        if (!c.final_taken)
            set_fault(R"({"kind": "status", "status": 503, "path": "/vav/v1/token_info"})");
        EXPECT_EQ(post_final_token_info(test_context(), 5), c.final_taken);
        EXPECT_EQ(test_context()->status.facts.cards, c.cards_after);
    }
}

} // namespace
