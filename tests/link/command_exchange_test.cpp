// Command handling and the exchange loop against the test server.
#include "link/link_internal.h"
#include "link/threads.h"
#include "link/protocol.h"
#include "platform/sync.h"
#include "tests/link/link_support.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <thread>

using testing::ElementsAre;

namespace
{

const char EXCHANGE[] = "/vav/v1/exchange";

// Card "42" sits in slot 1; "99" ("OTk=") is in no reader.
void install_cards(void)
{
    TokenRecord record = {};
    record.slot_id = 1;
    memset(record.token.label, ' ', 32);
    memcpy(record.token.label, "VAV-pas 42", 10);
    publish_token_list(test_context(), &record, 1);
}

struct CommandTest : testing::Test {
    void SetUp() override
    {
        test_context()->token_list_event = event_create(true, false);
        install_cards();
    }
    void TearDown() override
    {
        publish_token_list(test_context(), nullptr, 0);
        handle_close(test_context()->token_list_event);
        test_context()->token_list_event = nullptr;
    }
};

struct command_case {
    const char *body;
    const char *reply;
    const char *event; // null: none
};

TEST_F(CommandTest, MalformedCommandsGetTheirCode)
{
    const command_case cases[] = {
        {"X1,2", "EUNKNOWN_COMMAND", nullptr},
        {"lMTIzNA==,NDI=", "EUNKNOWN_COMMAND", nullptr},
        {"L", "EMISSING_COMMA_AFTER_PIN", "0xCF030138"},
        {"LMTIzNA==", "EMISSING_COMMA_AFTER_PIN", "0xCF030138"},
        {"L!!!!,a,b", "ECANNOT_BASE64_DECODE_PIN", "0xCF030137"}, // card field not examined
        {"LMTIzNA==,", "EEMPTY_CARD_NUMBER", "0xCF03013A"},
        {"LMTIzNA==,NDI=,", "ESPURIOUS_COMMA_AFTER_CARD_NUMBER", "0xCF03013B"},
        {"LMTIzNA==,NDI=\r\n", "ECANNOT_BASE64_DECODE_CARD_NUMBER", "0xCF030137"},
        {"L,OTk=", "ECARD_NOT_PRESENT", nullptr},
        {"S", "EMISSING_COMMA_AFTER_PIN", "0xCF030138"},
        {"SMTIzNA==,NDI=", "EMISSING_COMMA_AFTER_CARD_NUMBER", "0xCF030139"},
        {"SMTIzNA==,", "EMISSING_COMMA_AFTER_CARD_NUMBER", "0xCF030139"},
        {"SMTIzNA==,,AAAA", "EEMPTY_CARD_NUMBER", "0xCF03013A"},
        {"SMTIzNA==,N,AAAA", "ECANNOT_BASE64_DECODE_CARD_NUMBER", "0xCF030137"},
        {"SMTIzNA==,OTk=,AAAA", "ECARD_NOT_PRESENT", nullptr},
        {"C", "EMISSING_COMMA_AFTER_PIN", "0xCF030138"},
        {"CMTIzNA==,NTY3OA==", "EMISSING_COMMA_AFTER_NEW_PIN", "0xCF030138"},
        {"CMTIzNA==,@@@@,NDI=", "ECANNOT_BASE64_DECODE_NEW_PIN", "0xCF030137"},
        {"CMTIzNA==,NTY3OA==,", "EEMPTY_CARD_NUMBER", "0xCF03013A"},
        {"CMTIzNA==,NTY3OA==,NDI=,", "ESPURIOUS_COMMA_AFTER_CARD_NUMBER", "0xCF03013B"},
        {"C,,OTk=", "ECARD_NOT_PRESENT", nullptr},
        {"I", "EEMPTY_CARD_NUMBER", "0xCF03013A"},
        {"I,", "ESPURIOUS_COMMA_AFTER_CARD_NUMBER", "0xCF03013B"},
        {"INDI=\n", "ECANNOT_BASE64_DECODE_CARD_NUMBER", "0xCF030137"},
        {"INDI", "ECANNOT_BASE64_DECODE_CARD_NUMBER", "0xCF030137"},
        {"IOTk=", "ECARD_NOT_PRESENT", nullptr},
        {"INA==", "ECARD_NOT_PRESENT", nullptr}, // "4": card numbers match whole
    };
    for (const command_case &c : cases) {
        SCOPED_TRACE(c.body);
        char *body = strdup(c.body);
        events_begin();
        char *reply = handle_command(test_context(), body, strlen(body));
        std::string events = events_end();
        ASSERT_NE(reply, nullptr);
        EXPECT_STREQ(reply, c.reply);
        if (c.event != nullptr)
            EXPECT_EVENTS(events, c.event);
        else
            EXPECT_TRUE(event_ids(events).empty()) << events;
        free(reply);
        free(body);
    }
}

// The handler relies on the table's shape: each command names one card, the
// data field comes last, a fixed success reply has its text, and no letter is
// taken twice or is "E", which starts every failure reply.
TEST(CommandTable, EveryEntryHasTheShapeTheHandlerNeeds)
{
    ASSERT_GT(command_count, 0u);
    for (size_t i = 0; i < command_count; i++) {
        const command_entry &entry = command_table[i];
        SCOPED_TRACE(std::string(1, entry.letter));
        EXPECT_NE(entry.letter, 'E');
        EXPECT_EQ(find_command(entry.letter), &entry);
        EXPECT_NE(entry.run, nullptr);
        EXPECT_EQ(entry.success == reply_fixed, entry.fixed_reply != nullptr);
        if (entry.fixed_reply != nullptr) {
            EXPECT_EQ(entry.fixed_reply[0], entry.letter);
        }
        const size_t room = sizeof entry.fields / sizeof entry.fields[0];
        EXPECT_EQ(entry.fields[room - 1], field_none);
        size_t cards = 0;
        for (size_t f = 0; f < room && entry.fields[f] != field_none; f++) {
            cards += entry.fields[f] == field_card;
            if (entry.fields[f] == field_data) {
                EXPECT_TRUE(f + 1 == room || entry.fields[f + 1] == field_none);
            }
        }
        EXPECT_EQ(cards, 1u);
    }
    EXPECT_EQ(find_command('E'), nullptr);
    EXPECT_EQ(find_command('\0'), nullptr);
}

TEST_F(CommandTest, EmptyBodyOrZeroByteEndsTheCommand)
{
    EXPECT_EQ(handle_command(test_context(), nullptr, 0), nullptr);
    char empty[] = "";
    EXPECT_EQ(handle_command(test_context(), empty, 0), nullptr);

    // The command text ends at the zero byte: "I" alone.
    char with_zero[] = "I\0NDI=";
    events_begin();
    char *reply = handle_command(test_context(), with_zero, sizeof with_zero - 1);
    std::string events = events_end();
    ASSERT_NE(reply, nullptr);
    EXPECT_STREQ(reply, "EEMPTY_CARD_NUMBER");
    EXPECT_EVENTS(events, "0xCF03013A");
    free(reply);
}

// Every body the exchange releases, checked at the moment it goes back.
std::atomic<int> bodies_released;
std::atomic<int> bodies_not_wiped;

struct ExchangeTest : CommandTest {
    const test_server_info &server = link_test_setup();

    void SetUp() override
    {
        CommandTest::SetUp();
        record_sleeps();
        bodies_released = 0;
        bodies_not_wiped = 0;
        test_context()->body_wiped = [](const char *data, size_t size) {
            ++bodies_released;
            for (size_t i = 0; i <= size; ++i)
                if (data[i] != '\0') {
                    ++bodies_not_wiped;
                    break;
                }
        };
    }
    void TearDown() override
    {
        test_context()->body_wiped = nullptr;
        CommandTest::TearDown();
    }
};

TEST_F(ExchangeTest, RepliesEchoTheLinesUntilARequestFails)
{
    queue_command("LMTIzNA==,OTk="); // PIN "1234", card 99: not present
    queue_command("Xyz");
    queue_command("", "\"ssp_id\": false, \"security\": false");
    control_post("/queue", R"({"fault": {"kind": "status", "status": 500, )"
                           R"("body": "server down"}})");

    events_begin();
    command_exchange_pass(test_context());
    std::string events = events_end();

    std::vector<std::string> sent = server_requests(EXCHANGE);
    ASSERT_EQ(sent.size(), 4u);
    // The poll: empty, without protocol lines.
    EXPECT_EQ(json_text(sent[0], "body"), "");
    EXPECT_EQ(json_text(sent[0], "ssp_id"), "");
    EXPECT_EQ(json_text(sent[0], "security"), "");
    EXPECT_EQ(json_text(sent[1], "body"), "ECARD_NOT_PRESENT");
    EXPECT_EQ(json_text(sent[2], "body"), "EUNKNOWN_COMMAND");
    EXPECT_EQ(json_text(sent[3], "body"), "");
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(json_text(sent[i], "ssp_id"), json_text(sent[i - 1], "issued_ssp_id"));
        EXPECT_EQ(json_text(sent[i], "security"), json_text(sent[i - 1], "issued_security"));
    }
    // The third answer brought no lines: the earlier ones stay in force.
    EXPECT_EQ(json_text(sent[3], "ssp_id"), json_text(sent[1], "issued_ssp_id"));
    EXPECT_EQ(json_text(sent[3], "security"), json_text(sent[1], "issued_security"));

    EXPECT_EVENTS(events, "0xCF01012D", "0x8F010136");
    EXPECT_THAT(recorded_sleeps(), ElementsAre(3000u));
    EXPECT_EQ(bodies_released.load(), 3); // two commands and the error body
    EXPECT_EQ(bodies_not_wiped.load(), 0);
    // The PIN, encoded or not, reaches no event.
    EXPECT_EQ(events.find("MTIzNA=="), std::string::npos) << events;
    EXPECT_EQ(events.find("1234"), std::string::npos) << events;
}

TEST_F(ExchangeTest, PollWithoutSecurityLineIsNotCarriedOut)
{
    queue_command("I,", "\"security\": false");
    events_begin();
    command_exchange_pass(test_context());
    std::string events = events_end();

    EXPECT_EQ(server_requests(EXCHANGE).size(), 1u);
    // Not handled (no 0xCF03013B); named once, and the next poll waits.
    EXPECT_EVENTS(events, "0x8F010144");
    EXPECT_THAT(recorded_sleeps(), ElementsAre(3000u));
    EXPECT_EQ(bodies_released.load(), 1);
    EXPECT_EQ(bodies_not_wiped.load(), 0);
}

TEST_F(ExchangeTest, PollWithoutSecurityLineIsNamedOnceUntilAnExchangeWorks)
{
    // Answers without the line that come at once are asked again ever more
    // slowly; a poll that brings the line starts afresh.
    const struct {
        bool secured;
        bool named;
        uint32_t pause_ms;
    } polls[] = {{false, true, 3000},
                 {false, false, 6000},
                 {false, false, 12000},
                 {true, false, 3000}, // the pause after the failed reply
                 {false, true, 3000}};
    for (const auto &poll : polls) {
        if (poll.secured) {
            // One command, then a failed reply ends the pass.
            queue_command("Xyz");
            control_post("/queue", R"({"fault": {"kind": "status", "status": 500}})");
        } else {
            queue_command("", "\"security\": false");
        }
        record_sleeps();
        events_begin();
        command_exchange_pass(test_context());
        std::string events = events_end();
        if (events_observable()) {
            std::vector<std::string> ids = event_ids(events);
            EXPECT_EQ(std::count(ids.begin(), ids.end(), "0x8F010144"), poll.named ? 1 : 0)
                << events;
        }
        EXPECT_THAT(recorded_sleeps(), ElementsAre(poll.pause_ms));
    }
    EXPECT_EQ(server_requests(EXCHANGE).size(), 6u);
}

// A server that ends a held poll empty and without lines has no command for
// now: the next poll follows at once, and nothing is written. Only an answer
// without the line that comes at once, or with a body, counts toward the
// guard; an idle poll in between does not make the next one named again.
TEST_F(ExchangeTest, EmptyAnswerToAHeldPollIsIdle)
{
    enum answer { IDLE, AT_ONCE, WITH_BODY };
    const struct {
        answer given;
        bool named;
        std::vector<uint32_t> pauses;
    } polls[] = {
        {IDLE, false, {}},          {IDLE, false, {}}, {AT_ONCE, true, {3000}},
        {WITH_BODY, false, {6000}}, {IDLE, false, {}}, // ends the run of quick answers
        {AT_ONCE, false, {3000}},
    };
    control_post("/config", R"({"hold": 1.5, "idle_lines": false})");
    size_t polled = 0;
    for (const auto &poll : polls) {
        SCOPED_TRACE(polled);
        if (poll.given == AT_ONCE)
            queue_command("", "\"ssp_id\": false, \"security\": false");
        else if (poll.given == WITH_BODY)
            queue_command("LMTIzNA==,NDI=", "\"security\": false");
        record_sleeps();
        events_begin();
        command_exchange_pass(test_context());
        std::string events = events_end();
        EXPECT_EQ(recorded_sleeps(), poll.pauses);
        if (poll.named) {
            EXPECT_EVENTS(events, "0x8F010144");
        } else {
            EXPECT_EVENTS(events);
        }
        std::vector<std::string> sent = server_requests(EXCHANGE);
        ASSERT_EQ(sent.size(), ++polled);
        EXPECT_EQ(json_text(sent.back(), "security"), "");
        if (poll.given == IDLE) {
            EXPECT_EQ(json_text(sent.back(), "issued_security"), "");
            EXPECT_GE(std::stod(json_text(sent.back(), "answered_at")) -
                          std::stod(json_text(sent.back(), "received_at")),
                      1.4);
        }
    }
    control_post("/config", R"({"hold": 2, "idle_lines": true})");
}

TEST_F(ExchangeTest, FailedPollPausesAndWipesWhatArrived)
{
    set_fault(R"({"kind": "status", "status": 503, "body": "LMTIzNA==,NDI=", "count": 1})");
    events_begin();
    command_exchange_pass(test_context());
    std::string events = events_end();
    EXPECT_EVENTS(events, "0xCF01012D", "0x8F010136");
    // A command under another status is still no text for the log.
    EXPECT_EQ(events.find("MTIzNA"), std::string::npos) << events;
    if (events_observable()) {
        EXPECT_EQ(count_events(events, 0xCF01012D, {"---"}), 1) << events;
    }
    EXPECT_THAT(recorded_sleeps(), ElementsAre(3000u));
    EXPECT_EQ(bodies_released.load(), 1);
    EXPECT_EQ(bodies_not_wiped.load(), 0);

    // Another kind of failure in the same outage: its cause in full, the
    // exchange's own event not again.
    set_fault(R"({"kind": "drop", "count": 1})");
    record_sleeps();
    events_begin();
    command_exchange_pass(test_context());
    events = events_end();
    EXPECT_EVENTS(events, "0xCF01012B");
    EXPECT_THAT(recorded_sleeps(), ElementsAre(3000u));
}

TEST_F(ExchangeTest, WaitsForACardBeforePolling)
{
    publish_token_list(test_context(), nullptr, 0);
    event_reset(test_context()->token_list_event);
    queue_command("", "\"security\": false"); // ends the pass after one poll

    std::atomic<bool> done{false};
    std::thread exchange([&] {
        command_exchange_pass(test_context());
        done = true;
    });
    // An empty publication does not wake the thread either.
    publish_token_list(test_context(), nullptr, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    EXPECT_TRUE(server_requests(EXCHANGE).empty());

    install_cards();
    exchange.join();
    EXPECT_EQ(server_requests(EXCHANGE).size(), 1u);
}

// Server down, then up, with a card present: the token information document
// that gave up goes out before the next poll once the server answers.
TEST_F(ExchangeTest, WaitingDocumentGoesOutWhenTheServerIsBack)
{
    write_config("https://127.0.0.1:1", nullptr); // nothing listens there
    EXPECT_FALSE(post_token_info(test_context(), strdup("[{\"doc\":1}]")));
    command_exchange_pass(test_context());
    EXPECT_TRUE(token_info_pending(test_context()));

    write_config(server.base_url, nullptr);
    control_post("/queue", R"({"fault": {"kind": "status", "status": 500}})");
    command_exchange_pass(test_context());
    EXPECT_FALSE(token_info_pending(test_context()));
    std::vector<std::string> posts = server_requests("/vav/v1/token_info");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(json_text(posts[0], "body"), "[{\"doc\":1}]");
    EXPECT_EQ(server_requests(EXCHANGE).size(), 1u);

    // Delivered: not posted again by later passes.
    control_post("/queue", R"({"fault": {"kind": "status", "status": 500}})");
    command_exchange_pass(test_context());
    EXPECT_EQ(server_requests("/vav/v1/token_info").size(), 1u);
}

// Without a card nothing polls: the waiting exchange thread posts the document
// again after each slow retry interval, and waits without a limit once it is
// delivered.
TEST_F(ExchangeTest, WithoutACardTheDocumentIsRetriedSlowly)
{
    publish_token_list(test_context(), nullptr, 0);
    event_reset(test_context()->token_list_event);
    test_context()->token_posts.retry_ms = 300;
    write_config("https://127.0.0.1:1", nullptr);
    EXPECT_FALSE(post_token_info(test_context(), strdup("[]")));

    queue_command("", "\"security\": false"); // ends the pass after one poll
    std::thread exchange([] { command_exchange_pass(test_context()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // a few failed retries
    write_config(server.base_url, nullptr);
    control_get("/wait_request?path=/vav/v1/token_info&index=0&timeout=20");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000)); // no further posts
    EXPECT_EQ(server_requests("/vav/v1/token_info").size(), 1u);
    EXPECT_FALSE(token_info_pending(test_context()));
    EXPECT_TRUE(server_requests(EXCHANGE).empty());

    install_cards();
    exchange.join();
    EXPECT_EQ(server_requests(EXCHANGE).size(), 1u);
}

// A server that keeps the exchange going (a command in every answer) while the
// token information post fails five times and then works: the waiting document
// goes out between two exchange requests on its own schedule, once, and each
// kind's outage is its own: the exchange that works ends nothing of the post's,
// whose failures are written once and whose recovery once.
TEST_F(ExchangeTest, WaitingDocumentGoesOutWhileTheExchangeGoesOn)
{
    test_context()->token_posts.retry_ms = 500;
    // The monitor's pauses of 5 to 20 s, shortened fiftyfold.
    test_context()->pause = [](uint32_t ms) { sleep_ms(ms / 50); };
    set_fault(R"({"kind": "status", "status": 500, "count": 5, "path": "/vav/v1/token_info"})");

    events_begin();
    std::thread exchange([] { command_exchange_pass(test_context()); });
    control_get("/wait_request?path=/vav/v1/exchange&index=0&timeout=20");
    std::thread monitor(
        [] { EXPECT_FALSE(post_token_info(test_context(), strdup("[{\"doc\":1}]"))); });
    // A command every 100 ms until well after the document has gone out.
    bool delivered = false;
    for (int i = 0; i < 200; ++i) {
        queue_command("Xyz");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!delivered && server_requests("/vav/v1/token_info").size() == 6) {
            delivered = true;
            i = 190;
        }
    }
    monitor.join();
    control_post("/queue", R"({"fault": {"kind": "status", "status": 500}})");
    exchange.join();
    std::string events = events_end();
    record_sleeps();

    std::vector<std::string> posts = server_requests("/vav/v1/token_info");
    ASSERT_EQ(posts.size(), 6u);
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(json_text(posts[i], "status"), "500");
    EXPECT_EQ(json_text(posts[5], "status"), "200");
    EXPECT_EQ(json_text(posts[5], "body"), "[{\"doc\":1}]");
    EXPECT_FALSE(token_info_pending(test_context()));
    // All in one exchange: one poll, replies on both sides of the delivery.
    std::vector<std::string> sent = server_requests(EXCHANGE);
    double delivered_at = std::stod(json_text(posts[5], "received_at"));
    size_t before = 0, after = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(json_text(sent[i], "security").empty(), i == 0) << i;
        (std::stod(json_text(sent[i], "received_at")) < delivered_at ? before : after)++;
    }
    EXPECT_GE(before, 5u);
    EXPECT_GE(after, 5u);
    EXPECT_EVENTS(events, "0xCF01012D", "0xCF010128", "0xCF010129", "0x4F010146", "0xCF01012D",
                  "0x8F010136");
}

// An exchange belongs to the server it began with: BaseURL changed between two
// commands ends it, the second command's reply is not sent anywhere, and the
// new server gets a fresh poll without the old lines, at once.
TEST_F(ExchangeTest, ChangedBaseUrlEndsTheExchange)
{
    queue_command("Xyz");
    std::thread exchange([] { command_exchange_pass(test_context()); });
    // The first reply is held by the server while it waits for the next command.
    control_get("/wait_request?path=/vav/v1/exchange&index=1&timeout=20");
    // Another text for the same server (host names ignore case).
    std::string moved = server.base_url;
    moved.replace(moved.find("localhost"), 9, "LOCALHOST");
    write_config(moved, nullptr);
    events_begin();
    queue_command("Xyz");
    exchange.join();
    std::string events = events_end();
    // Nothing failed: no event, no pause.
    EXPECT_EVENTS(events);
    EXPECT_TRUE(recorded_sleeps().empty());
    EXPECT_EQ(server_requests(EXCHANGE).size(), 2u); // the second reply never left

    control_post("/queue", R"({"fault": {"kind": "status", "status": 500}})");
    command_exchange_pass(test_context());
    std::vector<std::string> sent = server_requests(EXCHANGE);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(json_text(sent[1], "body"), "EUNKNOWN_COMMAND");
    EXPECT_EQ(json_text(sent[1], "security"), json_text(sent[0], "issued_security"));
    EXPECT_NE(json_text(sent[1], "issued_security"), "");
    // The fresh poll: empty and without the lines that were in force.
    EXPECT_EQ(json_text(sent[2], "body"), "");
    EXPECT_EQ(json_text(sent[2], "ssp_id"), "");
    EXPECT_EQ(json_text(sent[2], "security"), "");
}

// A day without the server, a card present: the exchange retries every 3 seconds
// and the token information document waits. The clock
// advances only by the link's pauses.
uint64_t virtual_ms;

TEST_F(ExchangeTest, ADayOfOutageWritesFewerThan200Events)
{
    // Under Wine the events cannot be counted, and the day's requests are slow.
    if (!events_observable())
        GTEST_SKIP() << "events cannot be seen here";
    virtual_ms = 0;
    test_context()->events.now_ms = [] { return virtual_ms; };
    test_context()->pause = [](uint32_t ms) { virtual_ms += ms; };
    write_config("https://127.0.0.1:1", nullptr);

    events_begin();
    post_token_info(test_context(), strdup("[{\"doc\":1}]"));
    uint64_t passes = 0;
    while (virtual_ms < 24ull * 3600 * 1000) {
        command_exchange_pass(test_context());
        ++passes;
    }
    write_config(server.base_url, nullptr);
    queue_command("", "\"security\": false"); // ends the pass after one poll
    command_exchange_pass(test_context());
    std::string events = events_end();
    record_sleeps(); // the pause back in the recorder's hands

    std::vector<std::string> ids = event_ids(events);
    printf("A day of outage: %llu passes, %zu events\n", static_cast<unsigned long long>(passes),
           ids.size());
    EXPECT_LT(ids.size(), 200u);
    // The first failure of each kind in full, a summary every 10 minutes, and
    // the recovery.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "0xCF01012B"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "0x8F010136"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "0xCF010128"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "0xCF010129"), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "0x4F010146"), 1);
    long summaries = std::count(ids.begin(), ids.end(), "0x8F010145");
    EXPECT_GE(summaries, 143);
    EXPECT_LE(summaries, 145);
    EXPECT_FALSE(token_info_pending(test_context()));
}

} // namespace
