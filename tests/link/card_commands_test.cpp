// Commands and the token monitor over the virtual card reader.
#include "tests/support/configured_library.h"
#include "encoding/base64.h"
#include "link/link_internal.h"
#include "link/threads.h"
#include "link/protocol.h"
#include "platform/sync.h"
#include "tests/link/link_support.h"
#include "tests/support/cards.h"
#include "token/cryptoki_binding.h"

#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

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

// One reader root per process: the module reads it at C_Initialize.
const std::string &reader_root(void)
{
    static const std::string root = [] {
        link_test_setup();
        std::string dir = make_temp_dir("link-cards");
        make_reader_root(dir, 2);
        setenv("VREADER_ROOT", dir.c_str(), 1);
        return dir;
    }();
    return root;
}

struct CardTest : testing::Test {
    const test_server_info &server = link_test_setup();
    std::string root = reader_root();

    void SetUp() override
    {
        std::string module = std::string("CryptokiLibrary=") + vreader_module_path();
        write_config(server.base_url, nullptr, module);
        for (int reader = 0; reader < 2; ++reader) {
            remove_card(root, reader);
            clear_failures(root, reader);
        }
        clear_failures(root, -1);
        static bool initialised = initialize_cryptoki(configured_cryptoki_library().c_str());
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

    // Enumerates and publishes as the monitor does; the document goes to the server.
    void monitor_pass(bool first_pass = false)
    {
        events_begin();
        bool ok = token_monitor_pass(test_context(), &first_pass);
        std::string events = events_end();
        ASSERT_TRUE(ok) << events;
    }

    std::string run(const std::string &command)
    {
        char *body = strdup(command.c_str());
        char *reply = handle_command(test_context(), body, strlen(body));
        std::string text = reply != nullptr ? reply : "<empty>";
        free(reply);
        free(body);
        return text;
    }
};

TEST_F(CardTest, CommandsRunOnTheNamedCard)
{
    insert_card(root, 0, card_spec());
    monitor_pass();
    const std::string pin = b64("1234"), card = b64("42");

    EXPECT_EQ(run("L" + pin + "," + card), "LOK");
    EXPECT_EQ(run("L" + b64("0000") + "," + card), "ECKR_PIN_INCORRECT");
    EXPECT_EQ(card_pin_tries_left(root, 0), 2);
    // A PIN of zero bytes is asked for all the same.
    EXPECT_THAT(run("L," + card), StartsWith("ECKR_PIN_"));

    std::string described = run("I" + card);
    EXPECT_THAT(described, StartsWith("I{"));
    EXPECT_THAT(described, HasSubstr("VAV-pas 00042"));

    const std::string data1 = "first item", data2 = std::string(32, '\x01');
    std::string signed_reply = run("S" + pin + "," + card + "," + b64(data1) + "," + b64(data2));
    ASSERT_THAT(signed_reply, StartsWith("S"));
    size_t comma = signed_reply.find(',');
    ASSERT_NE(comma, std::string::npos) << signed_reply;
    byte_string cert = card_certificate(root, 0);
    const std::string sigs[2] = {signed_reply.substr(1, comma - 1), signed_reply.substr(comma + 1)};
    const std::string datas[2] = {data1, data2};
    for (int i = 0; i < 2; ++i) {
        std::string sig = sigs[i];
        size_t n = 0;
        ASSERT_TRUE(base64_decode_in_place(sig.data(), sig.size(), &n));
        EXPECT_TRUE(verify_signature(cert, byte_string(datas[i].begin(), datas[i].end()),
                                     byte_string(sig.begin(), sig.begin() + n)));
    }
    // Empty DATA is passed on with length 0; the signing operation refuses it.
    EXPECT_EQ(run("S" + pin + "," + card + ","), "EUNKNOWN");

    EXPECT_EQ(run("C" + pin + "," + b64("5678") + "," + card), "COK");
    EXPECT_EQ(card_pin(root, 0), "5678");
    EXPECT_EQ(run("L" + pin + "," + card), "ECKR_PIN_INCORRECT");
}

TEST_F(CardTest, FirstEntryOfACardNumberIsUsedAndRemovalShowsInTheReply)
{
    card_spec same = card_spec();
    same.pin = "9999";
    insert_card(root, 0, card_spec());
    insert_card(root, 1, same);
    monitor_pass();
    ASSERT_EQ(test_context()->token_list.count, 2u);

    const std::string command = "L" + b64("1234") + "," + b64("42");
    EXPECT_EQ(run(command), "LOK"); // slot 0, not slot 1 with PIN 9999

    // Removed after the list was published: the operation's own failure comes back.
    remove_card(root, 0);
    events_begin();
    std::string reply = run(command);
    events_end();
    EXPECT_THAT(reply, StartsWith("ECKR_"));
    EXPECT_NE(reply, "ECARD_NOT_PRESENT");
}

TEST_F(CardTest, MonitorPassPublishesAndPostsEachChange)
{
    insert_card(root, 1, card_spec());
    monitor_pass(true);
    ASSERT_EQ(test_context()->token_list.count, 1u);
    EXPECT_STREQ(test_context()->token_list.entries[0].card_number, "42");
    EXPECT_EQ(test_context()->token_list.entries[0].slot_id, 1u);
    EXPECT_EQ(wait_one(test_context()->token_list_event, 0), 0u);

    event_reset(test_context()->token_list_event);
    remove_card(root, 1);
    monitor_pass();
    EXPECT_EQ(test_context()->token_list.entries, nullptr);
    EXPECT_EQ(test_context()->token_list.count, 0u);
    EXPECT_EQ(wait_one(test_context()->token_list_event, 0), WAIT_RESULT_TIMEOUT);

    std::vector<std::string> posts = server_requests("/vav/v1/token_info");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_THAT(json_text(posts[0], "body"), HasSubstr("VAV-pas 00042"));
    EXPECT_EQ(json_text(posts[1], "body"), "[]");
}

TEST_F(CardTest, FailedEnumerationEndsWithTheEventOfItsPass)
{
    set_failure(root, -1, "C_GetSlotList", CKR_GENERAL_ERROR);
    for (bool first_pass : {true, false}) {
        SCOPED_TRACE(first_pass);
        bool flag = first_pass;
        events_begin();
        EXPECT_FALSE(token_monitor_pass(test_context(), &flag));
        std::vector<std::string> events = event_ids(events_end());
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), first_pass ? "0xCF02011A" : "0xCF020120");
    }
    EXPECT_TRUE(server_requests("/vav/v1/token_info").empty());
}

// A signing request from the server's queue to the reply it receives.
TEST_F(CardTest, SigningRequestRoundTrip)
{
    insert_card(root, 0, card_spec());
    monitor_pass();
    const std::string data = "to be signed";
    queue_command("S" + b64("1234") + "," + b64("42") + "," + b64(data));
    control_post("/queue", R"({"fault": {"kind": "drop"}})");

    events_begin();
    command_exchange_pass(test_context());
    events_end();

    std::vector<std::string> sent = server_requests("/vav/v1/exchange");
    ASSERT_EQ(sent.size(), 2u);
    std::string reply = json_text(sent[1], "body");
    ASSERT_THAT(reply, StartsWith("S"));
    EXPECT_EQ(json_text(sent[1], "security"), json_text(sent[0], "issued_security"));
    std::string sig = reply.substr(1);
    size_t n = 0;
    ASSERT_TRUE(base64_decode_in_place(sig.data(), sig.size(), &n));
    EXPECT_TRUE(verify_signature(card_certificate(root, 0), byte_string(data.begin(), data.end()),
                                 byte_string(sig.begin(), sig.begin() + n)));
}

// The whole thread: it follows the readers until the slot event wait fails.
TEST_F(CardTest, MonitorThreadFollowsSlotEvents)
{
    os_handle *thread = thread_start(token_monitor_thread, test_context());
    ASSERT_NE(thread, nullptr);
    std::string first = control_get("/wait_request?path=/vav/v1/token_info&index=0&timeout=20");
    EXPECT_EQ(json_text(first, "body"), "[]");

    insert_card(root, 0, card_spec());
    std::string second = control_get("/wait_request?path=/vav/v1/token_info&index=1&timeout=20");
    EXPECT_THAT(json_text(second, "body"), HasSubstr("VAV-pas 00042"));

    events_begin();
    set_failure(root, -1, "C_WaitForSlotEvent", CKR_GENERAL_ERROR);
    insert_card(root, 1, card_spec());
    EXPECT_EQ(wait_one(thread, 20000), 0u);
    std::string events = events_end();
    EXPECT_THAT(event_ids(events), testing::Contains("0xCF02011B")) << events;
    handle_close(thread);
}

} // namespace
