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

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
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

    // Enumerates and publishes as the monitor does; the document goes to the server.
    void monitor_pass(void)
    {
        events_begin();
        bool ok = list_and_post_tokens(test_context());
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
    monitor_pass();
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

// Whether the card in the reader is logged in, seen through a session of
// its own (the reader is set to keep a login after the last session closes).
bool still_logged_in(CK_SLOT_ID slot, const std::string &pin)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    EXPECT_EQ(test_context()->cards.functions->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr,
                                                             nullptr, &session),
              CKR_OK);
    CK_UTF8CHAR_PTR bytes = reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(pin.data()));
    CK_RV rv = test_context()->cards.functions->C_Login(session, CKU_USER, bytes, pin.size());
    if (rv == CKR_OK)
        test_context()->cards.functions->C_Logout(session);
    test_context()->cards.functions->C_CloseSession(session);
    return rv == CKR_USER_ALREADY_LOGGED_IN;
}

// A middleware that keeps a login after its last session closes would leave
// the card open to every program on the workstation: each command that logged
// in logs out. A login that failed is not logged out, so a locked card gives
// the login's failure alone, and a failing logout changes no reply.
TEST_F(CardTest, EveryLoginEndsWithItsCommand)
{
    insert_card(root, 0, card_spec());
    set_mode(root, 0, "keep_login", "1");
    monitor_pass();
    const std::string card = b64("42");
    const CK_SLOT_ID slot = 0;
    for (const std::string &command :
         {"L" + b64("1234") + "," + card, "S" + b64("1234") + "," + card + "," + b64("data")}) {
        SCOPED_TRACE(command.substr(0, 1));
        events_begin();
        std::string reply = run(command);
        std::string events = events_end();
        EXPECT_THAT(reply, testing::AnyOf(StartsWith("LOK"), StartsWith("S"))) << events;
        EXPECT_FALSE(still_logged_in(slot, "1234"));
        EXPECT_EVENTS(events);
    }

    // A logout that fails is a warning; the command has worked. (The reader
    // drops that login with the session here.)
    clear_failures(root, 0);
    set_failure(root, 0, "C_Logout", CKR_DEVICE_ERROR);
    events_begin();
    EXPECT_EQ(run("L" + b64("1234") + "," + card), "LOK");
    std::string events = events_end();
    EXPECT_EVENTS(events, "0x8F020125");
    EXPECT_EQ(count_events(events, 0x8F020125, {"C_Logout()", "CKR_DEVICE_ERROR"}),
              events_observable() ? 1 : 0);
    clear_failures(root, 0);

    // Locked: only the login's failure is reported, for either command.
    for (int i = 0; i < 3; ++i)
        run("L" + b64("0000") + "," + card);
    for (const std::string &command :
         {"L" + b64("1234") + "," + card, "S" + b64("1234") + "," + card + "," + b64("data")}) {
        SCOPED_TRACE(command.substr(0, 1));
        events_begin();
        EXPECT_EQ(run(command), "ECKR_PIN_LOCKED");
        events = events_end();
        EXPECT_EVENTS(events, "0xCF02010F");
        EXPECT_EQ(count_events(events, 0xCF02010F, {"C_Login()", "CKR_PIN_LOCKED"}),
                  events_observable() ? 1 : 0);
    }
}

// The whole thread over an outage of the card service: while it is down the
// cards are withdrawn ("[]", no card for a command), the library is started
// again at growing intervals, and once it is back the cards are posted again;
// the outage is reported once and its end once. A stop ends the thread.
TEST_F(CardTest, MonitorThreadRidesOutACardServiceOutage)
{
    // The thread starts the library itself.
    stop_cryptoki(&test_context()->cards);
    reset_link_state();
    os_handle *stop = event_create(true, false);
    test_context()->stop_event = stop;
    insert_card(root, 0, card_spec());
    events_begin();
    os_handle *thread = thread_start(token_monitor_thread, test_context());
    ASSERT_NE(thread, nullptr);
    std::string first = control_get("/wait_request?path=/vav/v1/token_info&index=0&timeout=20");
    EXPECT_THAT(json_text(first, "body"), HasSubstr("VAV-pas 00042"));

    set_mode(root, -1, "card_service_down", "1");
    std::string down = control_get("/wait_request?path=/vav/v1/token_info&index=1&timeout=20");
    EXPECT_EQ(json_text(down, "body"), "[]");
    EXPECT_EQ(run("L" + b64("1234") + "," + b64("42")), "ECARD_NOT_PRESENT");
    // Past the first attempt to start the library again (after 1 s).
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    clear_failures(root, -1);
    std::string back = control_get("/wait_request?path=/vav/v1/token_info&index=2&timeout=20");
    EXPECT_THAT(json_text(back, "body"), HasSubstr("VAV-pas 00042"));
    EXPECT_THAT(run("I" + b64("42")), StartsWith("I{"));

    // A stop ends the thread at its next wake-up.
    event_set(stop);
    insert_card(root, 1, card_spec());
    EXPECT_EQ(wait_one(thread, 20000), 0u);
    std::string events = events_end();
    EXPECT_EVENTS(events, "0x8F020154", "0x4F020155");
    EXPECT_EQ(count_events(events, 0x8F020154, {"C_WaitForSlotEvent()", "CKR_GENERAL_ERROR"}),
              events_observable() ? 1 : 0);
    EXPECT_EQ(server_requests("/vav/v1/token_info").size(), 3u);
    handle_close(thread);
    test_context()->stop_event = nullptr;
    handle_close(stop);
}

} // namespace
