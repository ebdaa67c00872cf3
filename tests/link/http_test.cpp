// The transport against the test server over real TLS.
#include "events/message_ids.h"
#include "coordinator/coordinator.h"
#include "events/report.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "platform/alloc.h"
#include "tests/link/link_support.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#endif

using testing::ElementsAre;

namespace
{

const char EXCHANGE[] = "/vav/v1/exchange";
const char TOKEN_INFO[] = "/vav/v1/token_info";

struct HttpTest : testing::Test {
    const test_server_info &server = link_test_setup();
    HttpResponse response{};

    void SetUp() override
    {
        for (const char *name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
            set_env(name, nullptr);
    }
    void TearDown() override
    {
        release_response_body(&response);
    }
};

TEST_F(HttpTest, SendsFixedAndExtraLinesAndReturnsBody)
{
    queue_command("Ibody", "\"ssp_id\": \"s-1\", \"security\": \"sec-1\"");
    const char *const extra[] = {"X-SSP-ID: back", "", "X-SECURITY: again", nullptr};
    ASSERT_TRUE(http_post(test_context(), EXCHANGE, "reply text", extra, &response, 20));

    EXPECT_STREQ(response.data, "Ibody");
    EXPECT_EQ(response.size, 5u);
    EXPECT_STREQ(response.ssp_id_line, "X-SSP-ID: s-1");
    EXPECT_STREQ(response.security_line, "X-SECURITY: sec-1");

    std::vector<std::string> sent = server_requests(EXCHANGE);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(json_text(sent[0], "body"), "reply text");
    EXPECT_EQ(json_text(sent[0], "content_type"), "text/x-veskan");
    EXPECT_EQ(json_text(sent[0], "user_agent"), "Veskan-VAV/1.4.0");
    EXPECT_EQ("X-UUID: " + json_text(sent[0], "uuid"), test_context()->uuid_header);
    EXPECT_EQ(json_text(sent[0], "expect"), "<null>");
    EXPECT_EQ(json_text(sent[0], "ssp_id"), "X-SSP-ID: back");
    EXPECT_EQ(json_text(sent[0], "security"), "X-SECURITY: again");
}

// Each case is one response with the given raw header lines; the record starts
// with "X-SSP-ID: old" and "X-SECURITY: old" captured.
struct header_case {
    const char *raw_lines; // JSON list members
    const char *ssp_id;
    const char *security;
};

TEST_F(HttpTest, CapturesProtocolLinesAsReceived)
{
    const std::string long_value(200, 'v');
    const std::string long_line = "X-SECURITY: " + long_value;
    const header_case cases[] = {
        {"\"x-ssp-id: lower\"", "x-ssp-id: lower", "X-SECURITY: old"},
        {"\"X-Security: v \\t \"", "X-SSP-ID: old", "X-Security: v"},
        {"\"X-SSP-ID:\"", "X-SSP-ID: old", "X-SECURITY: old"}, // 11 bytes with CRLF
        {"\"X-SSP-ID: \"", "X-SSP-ID:", "X-SECURITY: old"},    // 12 bytes
        {"\"X-SSP-IDs: 1\", \"X_SECURITY: 2\", \"Y-SSP-ID: 3\"", "X-SSP-ID: old",
         "X-SECURITY: old"},
        {"\"X-SSP-ID: a\", \"X-SSP-ID: b\"", "X-SSP-ID: b", "X-SECURITY: old"},
        // A control byte inside a value: the line is dropped, never echoed.
        {"\"X-SECURITY: a\\rX-Injected: 1\"", "X-SSP-ID: old", "X-SECURITY: old"},
        {"\"X-SSP-ID: a\\u0001b\", \"X-SECURITY: a\\tb\"", "X-SSP-ID: old", "X-SECURITY: old"},
        {"\"X-SSP-ID: a\\u007fb\", \"X-SECURITY: \\u001b[0m\"", "X-SSP-ID: old", "X-SECURITY: old"},
        {"\"X-SSP-ID: ok\", \"X-SSP-ID: b\\rad\"", "X-SSP-ID: ok", "X-SECURITY: old"},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.raw_lines);
        queue_command("", std::string("\"ssp_id\": false, \"security\": false, \"headers\": [") +
                              c.raw_lines + "]");
        strcpy(response.ssp_id_line, "X-SSP-ID: old");
        strcpy(response.security_line, "X-SECURITY: old");
        ASSERT_TRUE(http_post(test_context(), EXCHANGE, "", nullptr, &response, 20));
        EXPECT_STREQ(response.ssp_id_line, c.ssp_id);
        EXPECT_STREQ(response.security_line, c.security);
        EXPECT_EQ(response.data, nullptr);
    }

    queue_command("", "\"security\": false, \"headers\": [" + json_quote(long_line) + "]");
    ASSERT_TRUE(http_post(test_context(), EXCHANGE, "", nullptr, &response, 20));
    EXPECT_EQ(std::string(response.security_line), long_line.substr(0, 127));
}

struct failure_case {
    const char *fault;
    const char *event;
};

TEST_F(HttpTest, FailuresReturnFalseWithTheirEvent)
{
    const failure_case cases[] = {
        {R"({"kind": "status", "status": 500, "body": "server says no", "count": 1})",
         "0xCF01012D"},
        {R"({"kind": "status", "status": 204, "count": 1})", "0xCF01012D"},
        {R"({"kind": "redirect", "location": "/vav/v1/token_info", "count": 1})", "0xCF01012D"},
        {R"({"kind": "drop", "count": 1})", "0xCF01012B"},
        {R"({"kind": "slow", "delay": 6, "count": 1})", "0xCF01012B"},
    };
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.fault);
        set_fault(c.fault);
        reset_link_state(); // each case is a first failure of its kind
        events_begin();
        // Only the slow answer may run into the time-out, even on a busy machine.
        bool slow = strstr(c.fault, "slow") != nullptr;
        bool ok = http_post(test_context(), TOKEN_INFO, "[]", nullptr, &response, slow ? 2 : 20);
        std::string events = events_end();
        EXPECT_FALSE(ok);
        EXPECT_EVENTS(events, c.event);
        release_response_body(&response);
    }
    // The redirect was not followed: only the five requests above arrived.
    EXPECT_EQ(server_requests("*").size(), 5u);
}

// What 0xCF01012D names for a non-200 answer with the given body. The start of
// an error page helps an administrator; a body that the caller takes (an
// exchange answer, which may carry a PIN) never reaches the log.
struct error_page_case {
    std::string body;
    bool caller_takes_body;
    std::string shown; // the insertion string
};

TEST_F(HttpTest, ErrorStatusShowsOnlyABoundedCleanPageStart)
{
    const std::string page(300, 'p');
    const error_page_case cases[] = {
        {"server says no", false, "server says no"},
        {"", false, "---"},
        {"line 1\r\nline 2\t\x1b[31m\x7f end\n", false, "line 1??line 2??[31m? end?"},
        {page, false, page.substr(0, 256)},
        // A multi-byte character cut by the bound is left out whole.
        {std::string(255, 'p') + "\xc3\xa9 more", false, std::string(255, 'p')},
        {"LMTIzNA==,NDI=", true, "---"},
        {"", true, "---"},
    };
    for (const error_page_case &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40) + (c.caller_takes_body ? " (taken)" : ""));
        reset_link_state(); // each case is a first failure, reported in full
        control_post("/fault", R"({"kind": "status", "status": 500, "count": 1, "body": )" +
                                   json_quote(c.body) + "}");
        std::string console = console_events_of([&] {
            EXPECT_FALSE(http_post(test_context(), TOKEN_INFO, "[]", nullptr,
                                   c.caller_takes_body ? &response : nullptr, 20));
        });
        EXPECT_NE(console.find("CF01012D: " + c.shown + "\n"), std::string::npos) << console;
        if (c.caller_takes_body) {
            // The caller still gets the body, to wipe it.
            EXPECT_EQ(std::string(response.data != nullptr ? response.data : ""), c.body);
            release_response_body(&response);
        }
    }
}

// A handshake the CA folder does not vouch for sends nothing. A certificate
// that does not chain to the folder (another CA, or a proxy that inspects TLS
// and re-signs) is named with its issuer, the folder and what it holds; one
// whose name alone is wrong, or a server below TLS 1.2, gets the usual event.
struct refused_case {
    const char *fault;
    bool through_proxy;
    const char *event;  // identifier of the one event, 8 hex digits
    const char *issuer; // in the event; null: the usual event
};

TEST_F(HttpTest, RefusedHandshakeSendsNothingAndSaysWhy)
{
    const refused_case cases[] = {
        {R"({"kind": "wrong_ca"})", false, "CF01015A", "CN=VeskanVAV test CA rogue"},
        {R"({"kind": "inspect"})", true, "CF01015A", "CN=VeskanVAV test CA proxy"},
        {R"({"kind": "wrong_host"})", false, "CF01012B", nullptr},
        {R"({"kind": "old_tls"})", false, "CF01012B", nullptr},
    };
    // Every event on the console, the code failures' too (no message box).
    report_set_service_mode(true);
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.fault);
        control_post("/reset", "{}");
        reset_link_state();
        write_config(server.base_url, c.through_proxy ? &server.proxy : nullptr);
        set_fault(c.fault);
        std::string console = console_events_of([&] {
            EXPECT_FALSE(
                http_post(test_context(), EXCHANGE, "secret reply", nullptr, &response, 20));
        });
        EXPECT_TRUE(server_requests("*").empty());
        EXPECT_TRUE(reported(console, c.event)) << console;
        if (c.issuer == nullptr) {
            EXPECT_FALSE(reported(console, "CF01015A")) << console;
            continue;
        }
        EXPECT_FALSE(reported(console, "CF01012B")) << console;
        // Whose certificate came, and what the folder holds: one CA file (its
        // hashed link is not counted again).
        const char *ca_path = test_context()->ca_path;
        for (const char *part : {"CN=localhost", c.issuer, ca_path, "localhost"})
            EXPECT_NE(console.find(part), std::string::npos) << part << "\n" << console;
        EXPECT_NE(console.find("Param: 1\n"), std::string::npos) << console;
    }
    report_set_service_mode(false);
    control_post("/reset", "{}");
    write_config(server.base_url, nullptr);
}

TEST_F(HttpTest, BodyThatCannotGrowIsDropped)
{
    // A clean request counts the allocations: the body's is the last one, after
    // those of the configuration reads.
    queue_command("Ia-command-body");
    int64_t before = alloc_calls();
    ASSERT_TRUE(http_post(test_context(), EXCHANGE, "", nullptr, &response, 20));
    int64_t allocations = alloc_calls() - before;
    release_response_body(&response);
    ASSERT_GT(allocations, 0);

    queue_command("Ia-command-body");
    events_begin();
    alloc_fail_only(allocations - 1);
    bool ok = http_post(test_context(), EXCHANGE, "", nullptr, &response, 20);
    alloc_fail_never();
    std::string events = events_end();
    EXPECT_FALSE(ok);
    EXPECT_EQ(response.data, nullptr);
    EXPECT_EQ(response.size, 0u);
    EXPECT_EVENTS(events, "0xC0FF0126", "0xCF01012B");
}

// A body grows up to 16 MiB, every outgrown block wiped on the way; one byte
// more fails the request with its event instead of taking memory and time.
TEST_F(HttpTest, BodyGrowsToTheLimitAndNoFurther)
{
    const size_t limit = 16u << 20;
    static std::atomic<int> blocks_wiped;
    static std::atomic<int> blocks_not_wiped;
    blocks_wiped = 0;
    blocks_not_wiped = 0;
    test_context()->body_wiped = [](const char *data, size_t size) {
        ++blocks_wiped;
        for (size_t i = 0; i <= size; ++i)
            if (data[i] != '\0') {
                ++blocks_not_wiped;
                break;
            }
    };
    set_fault(R"({"kind": "big_body", "size": 16777216, "count": 1})");
    bool ok = http_post(test_context(), EXCHANGE, "", nullptr, &response, 60);
    EXPECT_TRUE(ok);
    EXPECT_EQ(response.size, limit);
    ASSERT_NE(response.data, nullptr);
    EXPECT_EQ(response.data[0], 'I');
    EXPECT_EQ(response.data[limit - 1], 'A');
    EXPECT_EQ(response.data[limit], '\0');
    release_response_body(&response);
    // Geometric growth: a few dozen blocks at most, not one per piece.
    EXPECT_GE(blocks_wiped.load(), 2);
    EXPECT_LE(blocks_wiped.load(), 40);

    set_fault(R"({"kind": "big_body", "size": 16777217, "count": 1})");
    events_begin();
    ok = http_post(test_context(), EXCHANGE, "", nullptr, &response, 60);
    std::string events = events_end();
    test_context()->body_wiped = nullptr;
    EXPECT_FALSE(ok);
    EXPECT_EQ(response.data, nullptr);
    EXPECT_EQ(response.size, 0u);
    EXPECT_EVENTS(events, "0xCF010147", "0xCF01012B");
    EXPECT_EQ(blocks_not_wiped.load(), 0);
}

TEST_F(HttpTest, UrlIsBaseAndPathCutAt1023)
{
    write_config(server.base_url + "/", nullptr);
    events_begin();
    EXPECT_FALSE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20)); // 404
    std::string events = events_end();
    EXPECT_EVENTS(events, "0xCF01012D");

    // The longest base URL that can be read, and a path that no longer fits.
    const std::string long_base =
        server.base_url + "/" + std::string(1015 - server.base_url.size(), 'a');
    write_config(long_base, nullptr);
    reset_link_state(); // a first failure again
    events_begin();
    EXPECT_FALSE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
    events = events_end();
    EXPECT_EVENTS(events, "0xCF01012D");

    std::vector<std::string> sent = server_requests("*");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json_text(sent[0], "path"), "//vav/v1/token_info");
    EXPECT_EQ(
        json_text(sent[1], "path"),
        (long_base + TOKEN_INFO).substr(server.base_url.size(), 1023 - server.base_url.size()));
}

size_t count_of(const std::string &text, const char *what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// ProxyURL decides whether a request is tunnelled through the proxy.
struct proxy_case {
    const char *proxy_url; // null: no ProxyURL value; "@" stands for the proxy
    bool proxy_in_environment;
    bool tunnelled;
};

TEST_F(HttpTest, ProxyUrlChoosesTheProxy)
{
    const proxy_case cases[] = {
        {nullptr, false, false},
        {nullptr, true, true}, // libcurl's default honours https_proxy
        {"-", true, false},
        {"@", false, true},
    };
    size_t tunnels = 0;
    for (const proxy_case &c : cases) {
        SCOPED_TRACE(testing::Message() << (c.proxy_url ? c.proxy_url : "(absent)") << " env "
                                        << c.proxy_in_environment);
        std::string proxy = c.proxy_url == nullptr ? "" : c.proxy_url;
        if (proxy == "@")
            proxy = server.proxy;
        write_config(server.base_url, c.proxy_url != nullptr ? &proxy : nullptr);
        if (c.proxy_in_environment)
            set_env("https_proxy", ("http://" + server.proxy).c_str());
        else
            set_env("https_proxy", nullptr);
        EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
        tunnels += c.tunnelled;
        std::string connects = control_get("/connects");
        EXPECT_EQ(count_of(connects, "localhost:"), tunnels) << connects;
    }
}

// Only the server's own answer is captured: lines that the proxy adds to its
// CONNECT answer never become protocol lines, whichever way the proxy is chosen.
TEST_F(HttpTest, ProxyCannotPlantProtocolLines)
{
    set_fault(R"({"kind": "proxy_lines", "lines": ["X-SECURITY: planted", )"
              R"("X-SSP-ID: planted"]})");
    for (bool from_environment : {false, true}) {
        SCOPED_TRACE(from_environment ? "https_proxy" : "ProxyURL");
        if (from_environment) {
            write_config(server.base_url, nullptr);
            set_env("https_proxy", ("http://" + server.proxy).c_str());
        } else {
            write_config(server.base_url, &server.proxy);
        }
        queue_command("Ibody", "\"ssp_id\": false, \"security\": false");
        ASSERT_TRUE(http_post(test_context(), EXCHANGE, "", nullptr, &response, 20));
        EXPECT_STREQ(response.ssp_id_line, "");
        EXPECT_STREQ(response.security_line, "");
        EXPECT_STREQ(response.data, "Ibody");
        release_response_body(&response);
    }
    std::string connects = control_get("/connects");
    EXPECT_EQ(count_of(connects, "localhost:"), 2u) << connects;
}

TEST_F(HttpTest, UnreadableProxyUrlKeepsThePreviousProxy)
{
    write_config(server.base_url, &server.proxy);
    EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));

    const std::string too_long(2000, 'p');
    write_config(server.base_url, &too_long);
    events_begin();
    EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
    std::string events = events_end();
    EXPECT_EVENTS(events, "0xCF000141");

    std::string connects = control_get("/connects");
    EXPECT_EQ(count_of(connects, "localhost:"), 2u) << connects;
}

#ifdef _WIN32
// The machine's WinHTTP proxy as "netsh winhttp set proxy" writes it: magic
// 0x18, 0, flags 2 (a named proxy), then the proxy and the bypass list, each as
// a length and its bytes. Null proxy: the value is removed.
void set_winhttp_proxy(const std::string *proxy, const std::string &bypass)
{
    const char key[] =
        "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    if (proxy == nullptr) {
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, key, "WinHttpSettings");
        return;
    }
    std::string blob;
    auto put_dword = [&blob](uint32_t v) { blob.append(reinterpret_cast<const char *>(&v), 4); };
    put_dword(0x18);
    put_dword(0);
    put_dword(2);
    put_dword(static_cast<uint32_t>(proxy->size()));
    blob += *proxy;
    put_dword(static_cast<uint32_t>(bypass.size()));
    blob += bypass;
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &handle, nullptr),
              ERROR_SUCCESS);
    RegSetValueExA(handle, "WinHttpSettings", 0, REG_BINARY,
                   reinterpret_cast<const BYTE *>(blob.data()), static_cast<DWORD>(blob.size()));
    RegCloseKey(handle);
}

// With ProxyURL empty the machine's proxy carries the request, unless its
// bypass list names the server or ProxyURL says "-".
TEST_F(HttpTest, EmptyProxyUrlTakesTheMachinesWinHttpProxy)
{
    const struct {
        const char *proxy_url; // null: absent
        const char *bypass;
        bool tunnelled;
    } cases[] = {
        {nullptr, "", true},           {"", "*.example;10.*", true},
        {nullptr, "<local>", false}, // "localhost" has no dot
        {nullptr, "LOCALHOST", false}, {"-", "", false},
    };
    size_t tunnels = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << (c.proxy_url ? c.proxy_url : "(absent)") << " bypass " << c.bypass);
        std::string proxy_url = c.proxy_url != nullptr ? c.proxy_url : "";
        write_config(server.base_url, c.proxy_url != nullptr ? &proxy_url : nullptr);
        set_winhttp_proxy(&server.proxy, c.bypass);
        EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
        tunnels += c.tunnelled;
        std::string connects = control_get("/connects");
        EXPECT_EQ(count_of(connects, "localhost:"), tunnels) << connects;
    }
    set_winhttp_proxy(nullptr, "");
    write_config(server.base_url, nullptr);
}

TEST_F(HttpTest, ProxyUrlNotTextKeepsThePreviousProxy)
{
    write_config(server.base_url, &server.proxy);
    EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
    write_proxy_url_number(1);
    EXPECT_TRUE(
        http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20)); // reports 0xCF000142
    std::string connects = control_get("/connects");
    EXPECT_EQ(count_of(connects, "localhost:"), 2u) << connects;
}
#endif

} // namespace
