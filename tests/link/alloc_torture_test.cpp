// Allocation torture: each flow of the service runs once per allocation it
// makes, the first run with the 1st allocation failing, the next with the 2nd,
// and so on, until a run makes no more allocations than were allowed (it
// completed without a failure). Real parts: the virtual card reader and the
// test server. Every run must end without a crash or a leak, and a run whose
// outcome differs from the clean one must have reported why, with events of
// the catalog. By default (CI) a flow fails about 10 of its allocations,
// spread evenly over it; VAV_TORTURE_FULL=1 fails every one.
#include "config/settings.h"
#include "encoding/base64.h"
#include "events/message_ids.h"
#include "link/link_internal.h"
#include "link/protocol.h"
#include "link/settings_report.h"
#include "platform/alloc.h"
#include "platform/sync.h"
#include "tests/events/known_message_ids.h"
#include "tests/link/link_support.h"
#include "tests/support/cards.h"
#include "tests/support/configured_library.h"
#include "token/cryptoki_binding.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
#include <sanitizer/lsan_interface.h>
static bool leak_found(void)
{
    return __lsan_do_recoverable_leak_check() != 0;
}
#else
static bool leak_found(void)
{
    return false;
}
#endif

namespace
{

std::string b64(const std::string &bytes)
{
    std::string text(bytes.size() * 4 / 3 + 4, '\0');
    size_t n = base64_encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                             text.data());
    text.resize(n);
    return text;
}

const std::string &reader_root(void)
{
    static const std::string root = [] {
        link_test_setup();
        std::string dir = make_temp_dir("alloc-torture");
        make_reader_root(dir, 1);
        setenv("VREADER_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

// What a flow left on the server: the body of the last request to its path.
std::string last_body(const char *path)
{
    std::vector<std::string> sent = server_requests(path);
    return sent.empty() ? "<none>" : json_text(sent.back(), "body");
}

// A fresh card in reader 0 and, when listed, the monitor's pass over it, so
// that a flow starts from the state the service would be in.
void card_listed(bool listed)
{
    const std::string &root = reader_root();
    remove_card(root, 0);
    clear_failures(root, 0);
    insert_card(root, 0, card_spec());
    publish_token_list(test_context(), nullptr, 0);
    event_reset(test_context()->token_list_event);
    if (listed) {
        ASSERT_TRUE(list_and_post_tokens(test_context()));
    }
    control_post("/reset", "{}");
    // The server has forgotten the document: the next one goes out again.
    reset_link_state();
    control_post("/config", R"({"hold": 0})");
}

struct flow {
    const char *name;
    void (*prepare)(void);
    void (*run)(void);
    std::string (*outcome)(void); // what the server saw, compared with the clean run's
};

// Start: the configuration is opened and read, and the first pass lists the card.
void start_prepare(void)
{
    card_listed(false);
}
void start_run(void)
{
    settings config{};
    if (settings_open_reported(&config) &&
        settings_read_reported(&config, SETTING_BASE_URL, nullptr))
        list_and_post_tokens(test_context());
    settings_close(&config);
}
// The card's certificate is made anew at each insertion: the card's presence
// is the outcome.
std::string token_info_outcome(void)
{
    std::string body = last_body("/vav/v1/token_info");
    return body.find("VAV-pas 00042") != std::string::npos ? "card 00042" : body;
}

// A command from the server's queue to the reply it receives.
void command_prepare(const std::string &command)
{
    card_listed(true);
    queue_command(command);
    // The server answers every reply with fresh lines; a dropped connection
    // after the reply ends the pass.
    control_post("/queue", R"({"fault": {"kind": "drop"}})");
}
void exchange_run(void)
{
    command_exchange_pass(test_context());
}
std::string reply_outcome(void)
{
    std::string reply = last_body("/vav/v1/exchange");
    // Signatures differ only when the data does; the prefix is the outcome.
    return reply.substr(0, std::min<size_t>(reply.size(), 2));
}
const std::string pin = b64("1234"), card = b64("42");
void verify_prepare(void)
{
    command_prepare("L" + pin + "," + card);
}
void sign_prepare(void)
{
    command_prepare("S" + pin + "," + card + "," + b64("one") + "," + b64("two"));
}
void change_prepare(void)
{
    command_prepare("C" + pin + "," + b64("5678") + "," + card);
}
void describe_prepare(void)
{
    command_prepare("I" + card);
}

// A card event: the card is removed and the monitor's pass posts the empty list.
void removal_prepare(void)
{
    card_listed(true);
    remove_card(reader_root(), 0);
}
void monitor_run(void)
{
    list_and_post_tokens(test_context());
}

// The stop: the final empty list, posted as the Coordinator posts it.
void stop_prepare(void)
{
    card_listed(true);
}
void stop_run(void)
{
    http_post(test_context(), "/vav/v1/token_info", "[]", nullptr, nullptr, 5);
}

const flow flows[] = {
    {"start with a card", start_prepare, start_run, token_info_outcome},
    {"L (verify PIN)", verify_prepare, exchange_run, reply_outcome},
    {"S (sign two items)", sign_prepare, exchange_run, reply_outcome},
    {"C (change PIN)", change_prepare, exchange_run, reply_outcome},
    {"I (describe)", describe_prepare, exchange_run, reply_outcome},
    {"card removed", removal_prepare, monitor_run, token_info_outcome},
    {"stop", stop_prepare, stop_run, token_info_outcome},
};

struct AllocTorture : testing::TestWithParam<flow> {
    void SetUp() override
    {
        const test_server_info &server = link_test_setup();
        reader_root();
        write_config(server.base_url, nullptr,
                     std::string("CryptokiLibrary=") + vreader_module_path());
        static bool initialised =
            start_test_library(configured_cryptoki_library(), &test_context()->cards);
        ASSERT_TRUE(initialised);
        test_context()->token_list_event = event_create(true, false);
        record_sleeps();
    }
    void TearDown() override
    {
        publish_token_list(test_context(), nullptr, 0);
        handle_close(test_context()->token_list_event);
        test_context()->token_list_event = nullptr;
    }
};

int64_t stride(int64_t allocations)
{
    const char *full = getenv("VAV_TORTURE_FULL");
    if (full != nullptr && strcmp(full, "1") == 0)
        return 1;
    return std::max<int64_t>(1, allocations / 10);
}

TEST_P(AllocTorture, EveryAllocationFailsOnce)
{
    const flow &f = GetParam();
    std::vector<std::string> catalog;
    for (const KnownId &known : known_ids) {
        char id[16];
        snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(known.id));
        catalog.push_back(id);
    }

    // The clean run: its allocations and its outcome.
    ASSERT_NO_FATAL_FAILURE(f.prepare());
    int64_t before = alloc_calls();
    events_begin();
    f.run();
    std::string clean_events = events_end();
    int64_t allocations = alloc_calls() - before;
    const std::string expected = f.outcome();
    ASSERT_NE(expected, "<none>") << clean_events;

    int64_t failed = 0, step = stride(allocations);
    for (int64_t k = 0;; k += step) {
        SCOPED_TRACE("allocation " + std::to_string(k + 1) + " failed");
        ASSERT_NO_FATAL_FAILURE(f.prepare());
        events_begin();
        before = alloc_calls();
        alloc_fail_only(k);
        f.run();
        alloc_fail_never();
        int64_t made = alloc_calls() - before;
        std::string events = events_end();
        ASSERT_FALSE(leak_found());
        if (made <= k)
            break; // no allocation was failed: the flow ran to its end
        ++failed;
        for (const std::string &id : event_ids(events))
            EXPECT_THAT(catalog, testing::Contains(id)) << events;
        std::string outcome = f.outcome();
        if (outcome != expected && outcome.rfind("E", 0) != 0) {
            // Missing the clean outcome, the flow must have said so: with an
            // event, or with a failure name in the reply.
            EXPECT_FALSE(event_ids(events).empty()) << "outcome " << outcome;
        }
    }
    // The last run failed nothing and must end as the clean one did.
    EXPECT_EQ(f.outcome(), expected);
    printf("[ torture  ] %-20s %4lld allocations, %4lld failed one at a time\n", f.name,
           static_cast<long long>(allocations), static_cast<long long>(failed));
}

INSTANTIATE_TEST_SUITE_P(Flows, AllocTorture, testing::ValuesIn(flows),
                         [](const testing::TestParamInfo<flow> &info) {
                             std::string name;
                             for (const char *c = info.param.name; *c != '\0' && *c != ' '; ++c)
                                 name += *c;
                             return name + "_" + std::to_string(info.index);
                         });

} // namespace
