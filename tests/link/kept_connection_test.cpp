// The kept connections against the test server, which counts the connections
// it accepts: reuse across commands and posts, servers that close, changed
// settings, and no reply ever sent twice.
#include "link/connection.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "platform/sync.h"
#include "tests/link/link_support.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <thread>

namespace
{

const char EXCHANGE[] = "/vav/v1/exchange";
const char TOKEN_INFO[] = "/vav/v1/token_info";

long accepted_connections(void)
{
    return strtol(json_text(control_get("/connections"), "accepted").c_str(), nullptr, 10);
}

// CONNECTs that the test server's proxy has seen.
size_t proxy_connects(void)
{
    std::string all = control_get("/connects");
    size_t open = all.find('['), close = all.find(']');
    if (open == std::string::npos || close == open + 1)
        return 0;
    size_t count = 1;
    for (size_t i = open; i < close; ++i)
        count += all[i] == ',';
    return count;
}

struct KeptConnectionTest : testing::Test {
    const test_server_info &server = link_test_setup();

    void SetUp() override
    {
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            set_env(name, nullptr);
        ASSERT_NE(test_context()->sessions, nullptr);
        record_sleeps();
        test_context()->token_list_event = event_create(true, false);
        TokenRecord record = {};
        record.slot_id = 1;
        memset(record.token.label, ' ', 32);
        memcpy(record.token.label, "VAV-pas 42", 10);
        publish_token_list(test_context(), &record, 1);
    }
    void TearDown() override
    {
        publish_token_list(test_context(), nullptr, 0);
        handle_close(test_context()->token_list_event);
        test_context()->token_list_event = nullptr;
        control_post("/config", R"({"connection": "keep"})");
        write_config(server.base_url, nullptr);
    }

    // n unknown commands (each answered "EUNKNOWN_COMMAND"), then a connection
    // that ends without an answer after it has read the last reply, which ends
    // the pass.
    std::string run_commands(int n)
    {
        for (int i = 0; i < n; ++i)
            queue_command("XNDI="); // card 42
        control_post("/queue", R"({"fault": {"kind": "drop"}})");
        // What a repeated reply would meet: an end, rather than polls forever.
        control_post("/queue", R"({"fault": {"kind": "status", "status": 500}})");
        events_begin();
        command_exchange_pass(test_context());
        return events_end();
    }

    // Every reply went out once, in order, with the lines of the answer
    // before it; the poll first.
    void expect_each_reply_once(int n)
    {
        std::vector<std::string> sent = server_requests(EXCHANGE);
        ASSERT_EQ(sent.size(), static_cast<size_t>(n + 1));
        EXPECT_EQ(json_text(sent[0], "body"), "");
        for (int i = 1; i <= n; ++i) {
            EXPECT_EQ(json_text(sent[i], "body"), "EUNKNOWN_COMMAND") << i;
            EXPECT_EQ(json_text(sent[i], "ssp_id"), json_text(sent[i - 1], "issued_ssp_id")) << i;
        }
    }

    void post_token_info(int times)
    {
        std::lock_guard<std::mutex> in_order(test_context()->token_posts.post_lock);
        for (int i = 0; i < times; ++i)
            ASSERT_TRUE(http_post_kept(test_context(), &test_context()->token_posts.connection,
                                       TOKEN_INFO, "[]", nullptr, nullptr, 20, false));
    }
};

TEST_F(KeptConnectionTest, TwentyCommandsUseOneConnection)
{
    std::string events = run_commands(20);
    expect_each_reply_once(20);
    EXPECT_EQ(accepted_connections(), 1);
    // Only the end: the dropped connection, and the pass that gives up.
    EXPECT_EVENTS(events, "0xCF01012B", "0x8F010136");
}

// The server reads the reply and closes without an answer: libcurl would send
// it again on a fresh connection, which here would be answered; it must not.
TEST_F(KeptConnectionTest, ReplyIsNeverSentTwice)
{
    std::string events = run_commands(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    expect_each_reply_once(1);
    EXPECT_EQ(accepted_connections(), 1);
    EXPECT_EVENTS(events, "0xCF01012B", "0x8F010136");
}

// A server that says "Connection: close", or closes without a word, after
// every answer: each request gets a connection of its own and each reply goes
// out once, with no event but the end's. Without a word, the server sends its
// TLS close alert and ends the TCP connection either right behind it or only
// after waiting up to 0.5 s for the client's alert (a two-way TLS shutdown).
TEST_F(KeptConnectionTest, ServerThatClosesAfterEachAnswerGetsEveryReplyOnce)
{
    for (const char *mode : {"close", "close_silently_at_once", "close_silently"}) {
        SCOPED_TRACE(mode);
        link_test_setup();
        control_post("/config", std::string(R"({"connection": ")") + mode + "\"}");
        std::string events = run_commands(10);
        expect_each_reply_once(10);
        EXPECT_EQ(accepted_connections(), 11);
        EXPECT_EVENTS(events, "0xCF01012B", "0x8F010136");
    }
}

TEST_F(KeptConnectionTest, ConnectionClosedWhileIdleIsReplacedSilently)
{
    events_begin();
    post_token_info(2);
    // The server counts a connection as idle once its handler is back waiting
    // for the next request, which may be a moment after the answer reached us.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool closed = false;
    while (!closed && std::chrono::steady_clock::now() < deadline) {
        closed = json_text(control_post("/close_idle", "{}"), "closed") == "1";
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(closed);
    // The close reaches the client's socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    post_token_info(2);
    std::string events = events_end();
    EXPECT_EQ(accepted_connections(), 2);
    EXPECT_EQ(server_requests(TOKEN_INFO).size(), 4u);
    EXPECT_EVENTS(events);
}

// A connection lives only while its settings hold: another BaseURL spelling of
// the same server, a change in the CA folder and another ProxyURL each give a
// new one. Through the proxy the tunnel is kept as well.
TEST_F(KeptConnectionTest, ChangedSettingsGiveANewConnection)
{
    post_token_info(2);
    EXPECT_EQ(accepted_connections(), 1);

    // Another spelling of the same host (mbedTLS checks no IP address names).
    std::string upper = server.base_url;
    upper.replace(upper.find("localhost"), 9, "LOCALHOST");
    write_config(upper, nullptr);
    post_token_info(2);
    EXPECT_EQ(accepted_connections(), 2);

    std::string extra = std::string(test_context()->ca_path) + "/kept-connection-test.txt";
    FILE *file = fopen(extra.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("not a certificate\n", file);
    fclose(file);
    post_token_info(2);
    remove(extra.c_str());
    EXPECT_EQ(accepted_connections(), 3);

    write_config(upper, &server.proxy);
    post_token_info(3);
    EXPECT_EQ(accepted_connections(), 4);
    EXPECT_EQ(proxy_connects(), 1u);
}

// After a change of trust the next request is verified anew: once the CA
// folder no longer holds the server's CA, the request fails, although the
// connection made under the old trust still stands and libcurl would reuse it
// (the folder's name is the same).
TEST_F(KeptConnectionTest, NewTrustIsCheckedOnANewConnection)
{
    namespace fs = std::filesystem;
    link_context *context = test_context();
    char saved[sizeof context->ca_path];
    memcpy(saved, context->ca_path, sizeof saved);
    fs::path own = std::string(saved) + "-trust-" +
                   std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    fs::copy(saved, own, fs::copy_options::recursive);
    snprintf(context->ca_path, sizeof context->ca_path, "%s", own.string().c_str());

    post_token_info(2);
    EXPECT_EQ(accepted_connections(), 1);
    for (const fs::directory_entry &entry : fs::directory_iterator(own))
        fs::remove(entry.path());
    bool sent = true;
    events_begin();
    {
        std::lock_guard<std::mutex> in_order(context->token_posts.post_lock);
        sent = http_post_kept(context, &context->token_posts.connection, TOKEN_INFO, "[]", nullptr,
                              nullptr, 20, false);
    }
    std::string events = events_end();
    EXPECT_FALSE(sent);
    // An empty folder trusts nothing: the certificate that came is named.
    EXPECT_EVENTS(events, "0xCF01015A");
    EXPECT_EQ(server_requests(TOKEN_INFO).size(), 2u);

    // Back to the old trust: the failure dropped the handle, so anew again
    // (the refused handshake and the look at the certificate took their own).
    memcpy(context->ca_path, saved, sizeof saved);
    fs::remove_all(own);
    int refused = accepted_connections();
    EXPECT_GT(refused, 1);
    post_token_info(1);
    EXPECT_EQ(accepted_connections(), refused + 1);
}

} // namespace
