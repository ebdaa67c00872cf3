// The transport against the test server over real TLS.
#include "events/message_ids.h"
#include "coordinator/coordinator.h"
#include "events/report.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "link/server_probe.h"
#include "link/settings_report.h"
#include "platform/alloc.h"
#include "tests/link/link_support.h"

#include <atomic>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using pollfd_t = WSAPOLLFD;
static int poll_sockets(WSAPOLLFD *fds, ULONG n, int ms)
{
    return WSAPoll(fds, n, ms);
}
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using pollfd_t = pollfd;
static int poll_sockets(pollfd *fds, nfds_t n, int ms)
{
    return poll(fds, n, ms);
}
#endif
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

// What 0xCF01012D names for a non-200 answer: the status and the request's
// path, then the start of the body. The start of an error page helps an
// administrator; a body that the caller takes (an exchange answer, which may
// carry a PIN) never reaches the log.
struct error_page_case {
    int status;
    const char *path;
    std::string body;
    bool caller_takes_body;
    std::string shown; // the insertion string
};

TEST_F(HttpTest, ErrorStatusShowsStatusPathAndOnlyABoundedCleanPageStart)
{
    const std::string page(300, 'p');
    const std::string token_info = std::string("500 ") + TOKEN_INFO + ": ";
    const error_page_case cases[] = {
        {500, TOKEN_INFO, "server says no", false, token_info + "server says no"},
        {500, TOKEN_INFO, "", false, token_info + "---"},
        {500, TOKEN_INFO, "line 1\r\nline 2\t\x1b[31m\x7f end\n", false,
         token_info + "line 1??line 2??[31m? end?"},
        {500, TOKEN_INFO, page, false, token_info + page.substr(0, 256)},
        // A multi-byte character cut by the bound is left out whole.
        {500, TOKEN_INFO, std::string(255, 'p') + "\xc3\xa9 more", false,
         token_info + std::string(255, 'p')},
        {404, EXCHANGE, "LMTIzNA==,NDI=", true, std::string("404 ") + EXCHANGE + ": ---"},
        {503, EXCHANGE, "", true, std::string("503 ") + EXCHANGE + ": ---"},
    };
    for (const error_page_case &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 40) + (c.caller_takes_body ? " (taken)" : ""));
        reset_link_state(); // each case is a first failure, reported in full
        control_post("/fault", R"({"kind": "status", "status": )" + std::to_string(c.status) +
                                   R"(, "count": 1, "body": )" + json_quote(c.body) + "}");
        std::string console = console_events_of([&] {
            EXPECT_FALSE(http_post(test_context(), c.path, "[]", nullptr,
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
    // those of the configuration reads. A first request fills the TLS session
    // cache, so that the counted one and the failing one both resume.
    queue_command("Ia-command-body");
    ASSERT_TRUE(http_post(test_context(), EXCHANGE, "", nullptr, &response, 20));
    release_response_body(&response);
    // A request may now and then allocate once more than the next (what the
    // connection brings besides the answer, a status record due): measure
    // again when the failure found no allocation left to fail.
    bool ok = true;
    std::string events;
    for (int attempt = 0; attempt < 5 && ok; attempt++) {
        queue_command("Ia-command-body");
        int64_t before = alloc_calls();
        ASSERT_TRUE(http_post(test_context(), EXCHANGE, "", nullptr, &response, 20));
        int64_t allocations = alloc_calls() - before;
        release_response_body(&response);
        ASSERT_GT(allocations, 0);

        queue_command("Ia-command-body");
        events_begin();
        alloc_fail_only(allocations - 1);
        ok = http_post(test_context(), EXCHANGE, "", nullptr, &response, 20);
        alloc_fail_never();
        events = events_end();
        if (ok)
            release_response_body(&response);
    }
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

// A plain TCP listener on loopback that only counts the connections made to it.
struct plain_listener {
    uintptr_t socket_handle = ~uintptr_t{0};
    int port = 0;
    plain_listener();
    ~plain_listener();
    int connections(); // accepted so far (each one closed at once)
};

// BaseURL is judged before every request: a trailing slash is dropped, a value
// that is not https or leaves no room for the path is refused with the BaseURL
// event naming its cause, and the request goes to the last good server; with
// no good value ever, nothing is sent.
TEST_F(HttpTest, BaseUrlIsJudgedBeforeEveryRequest)
{
    plain_listener plain;
    ASSERT_GT(plain.port, 0);
    const std::string plain_url = "http://127.0.0.1:" + std::to_string(plain.port);
    const std::string longest =
        server.base_url + "/" + std::string(1005 - server.base_url.size() - 1, 'a');
    struct url_case {
        const char *name;
        std::string base_url;
        const char *cause;       // null: taken
        std::string server_path; // the path the test server sees, "" for none
    };
    const url_case cases[] = {
        {"trailing slash", server.base_url + "/", nullptr, TOKEN_INFO},
        {"longest", longest, nullptr, longest.substr(server.base_url.size()) + TOKEN_INFO},
        {"one byte too long", longest + "a", "longer than 1005 bytes",
         longest.substr(server.base_url.size()) + TOKEN_INFO},
        {"plain http", plain_url, "not an https URL",
         longest.substr(server.base_url.size()) + TOKEN_INFO},
    };
    for (const url_case &c : cases) {
        SCOPED_TRACE(c.name);
        control_post("/reset", "{}");
        reset_link_state(); // each failure a first one
        write_config(c.base_url, nullptr);
        events_begin();
        http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20);
        std::string events = events_end();
        std::vector<std::string> sent = server_requests("*");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(json_text(sent[0], "path"), c.server_path);
        if (c.cause != nullptr) {
            EXPECT_EVENTS(events, "0xCF00013F", "0xCF01012D");
            EXPECT_NE(events.find(c.cause), std::string::npos) << events;
        }
    }

    // A process whose BaseURL was never good sends nothing at all.
    settings fresh{};
    ASSERT_TRUE(settings_open_reported(&fresh));
    settings *kept = test_context()->config;
    test_context()->config = &fresh;
    control_post("/reset", "{}");
    events_begin();
    EXPECT_FALSE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
    std::string events = events_end();
    test_context()->config = kept;
    settings_close(&fresh);
    EXPECT_EVENTS(events, "0xCF00013F");
    EXPECT_NE(events.find("not an https URL"), std::string::npos) << events;
    EXPECT_EQ(server_requests("*").size(), 0u);
    EXPECT_EQ(plain.connections(), 0);
}

// libcurl itself speaks only https for the service: the diagnostics' probe,
// given a plain http URL, fails before it connects.
TEST_F(HttpTest, ProbeRefusesPlainHttp)
{
    plain_listener plain;
    ASSERT_GT(plain.port, 0);
    server_probe probe;
    probe_server(test_context()->ca_path,
                 ("http://127.0.0.1:" + std::to_string(plain.port)).c_str(), "-", &probe);
    EXPECT_NE(probe.failed_step, PROBE_DONE);
    EXPECT_EQ(probe.curl_code, 1) << probe.error; // CURLE_UNSUPPORTED_PROTOCOL
    EXPECT_EQ(plain.connections(), 0);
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

// A proxy that demands an NTLM login gets one with the user and password that
// ProxyURL holds: the right password passes, a wrong one fails the request;
// neither reaches an event or the diagnostics (shown as "***").
TEST_F(HttpTest, NtlmProxyLoginWithTheUserInProxyUrl)
{
#ifdef _WIN32
    // Wine's NTLM is Samba's ntlm_auth (package winbind), reached through Z:.
    if (GetFileAttributesA("Z:\\usr\\bin\\ntlm_auth") == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "Wine's NTLM needs Samba's ntlm_auth (Debian package winbind)";
#endif
    set_fault(R"({"kind": "ntlm", "user": "vav-proxy", "password": "Juist-wachtwoord-1"})");
    const struct {
        const char *password;
        bool passes;
    } cases[] = {{"Juist-wachtwoord-1", true}, {"Fout-wachtwoord-2", false}};
    size_t tunnels = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.password);
        const std::string url = "http://vav-proxy:" + std::string(c.password) + "@" + server.proxy;
        write_config(server.base_url, &url);
        events_begin();
        EXPECT_EQ(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20), c.passes);
        std::string events = events_end();
        EXPECT_EQ(events.find(c.password), std::string::npos) << events;
        // The proxy's verdict on the last answer it checked.
        std::string logins = control_get("/proxy_logins");
        size_t last = logins.rfind("\"ok\": ");
        ASSERT_NE(last, std::string::npos) << logins;
        EXPECT_EQ(logins.compare(last, 10, "\"ok\": true") == 0, c.passes) << logins;
        tunnels += c.passes;
        EXPECT_EQ(count_of(control_get("/connects"), "localhost:"), tunnels);

        server_probe probe;
        probe_server(test_context()->ca_path, server.base_url.c_str(), url.c_str(), &probe);
        EXPECT_EQ(probe.failed_step, c.passes ? PROBE_DONE : PROBE_PROXY) << probe.error;
        EXPECT_EQ(std::string(probe.proxy), "http://vav-proxy:***@" + server.proxy);
        EXPECT_STREQ(probe.proxy_source, "ProxyURL");
        tunnels += c.passes;
    }
    write_config(server.base_url, nullptr);
}

#ifndef _WIN32
// Linux runs no proxy scripts: "pac:" is named once (its password hidden) and
// the proxy variables decide, as with an empty ProxyURL.
TEST_F(HttpTest, ProxyScriptIsRefusedAndTheEnvironmentDecides)
{
    const std::string script = "pac:http://user:secret@127.0.0.1:9/proxy.pac";
    write_config(server.base_url, &script);
    size_t tunnels = 0;
    for (bool in_environment : {true, false}) {
        SCOPED_TRACE(in_environment ? "https_proxy" : "no variable");
        set_env("https_proxy", in_environment ? ("http://" + server.proxy).c_str() : nullptr);
        events_begin();
        EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
        EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
        std::string events = events_end();
        if (in_environment) {
            EXPECT_EVENTS(events, "0x8F010168");
            if (events_observable()) {
                EXPECT_NE(events.find("pac:http://user:***@127.0.0.1:9/proxy.pac"),
                          std::string::npos)
                    << events;
            }
        } else {
            EXPECT_EVENTS(events);
        }
        EXPECT_EQ(events.find("secret"), std::string::npos) << events;
        tunnels += in_environment ? 2 : 0;
        std::string connects = control_get("/connects");
        EXPECT_EQ(count_of(connects, "localhost:"), tunnels) << connects;
    }
    // Another value is named again.
    const std::string other = "pac:http://127.0.0.1:9/other.pac";
    write_config(server.base_url, &other);
    events_begin();
    EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
    EXPECT_EVENTS(events_end(), "0x8F010168");
    write_config(server.base_url, nullptr);
}
#endif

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

// "pac:<URL>": the proxy script at URL decides. Its proxy carries the
// requests, "DIRECT" sends them straight, and a script that cannot be fetched
// is named once (its password hidden; the failure is kept for some minutes)
// and leaves the requests direct. The diagnostics take the same choice.
TEST_F(HttpTest, ProxyScriptNamedByProxyUrlDecides)
{
    const std::string control = server.control_url.substr(strlen("http://"));
    const struct {
        std::string script;
        bool tunnelled;
        const char *source;
        std::string shown;
        bool named;
    } cases[] = {
        {"http://" + control + "/proxy.pac", true, "PAC", server.proxy, false},
        {"http://" + control + "/proxy.pac?answer=DIRECT", false, "", "", false},
        {"http://user:secret@" + control + "/missing.pac", false, "", "", true},
        {"", false, "", "", true}, // "pac:" alone: no script, and no WPAD search either
    };
    size_t tunnels = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        const std::string value = "pac:" + c.script;
        write_config(server.base_url, &value);
        events_begin();
        EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
        EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
        std::string events = events_end();
        if (c.named) {
            EXPECT_EVENTS(events, "0x8F010169");
            if (events_observable() && !c.script.empty()) {
                EXPECT_NE(events.find("http://user:***@"), std::string::npos) << events;
            }
        } else {
            EXPECT_EVENTS(events);
        }
        EXPECT_EQ(events.find("secret"), std::string::npos) << events;
        tunnels += c.tunnelled ? 2 : 0;
        std::string connects = control_get("/connects");
        EXPECT_EQ(count_of(connects, "localhost:"), tunnels) << connects;

        server_probe probe;
        probe_server(test_context()->ca_path, server.base_url.c_str(), value.c_str(), &probe);
        EXPECT_EQ(probe.failed_step, PROBE_DONE) << probe.error;
        EXPECT_STREQ(probe.proxy_source, c.source);
        EXPECT_EQ(probe.proxy, c.shown);
        EXPECT_EQ(probe.script_error != 0, c.named);
        EXPECT_EQ(std::string(probe.script_url).find("secret"), std::string::npos);
        tunnels += c.tunnelled;
    }
    write_config(server.base_url, nullptr);
}

// No ProxyURL, no WinHTTP proxy and no WPAD server (as under Wine): the
// search finds nothing and the requests go directly. The search's cost is
// printed, not bounded: the service waits for it at most a few seconds.
TEST_F(HttpTest, NoWpadServerMeansADirectConnection)
{
    write_config(server.base_url, nullptr);
    set_winhttp_proxy(nullptr, "");
    for (int i = 0; i < 2; i++) {
        ULONGLONG start = GetTickCount64();
        EXPECT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
        printf("request %d without WPAD: %llu ms\n", i + 1,
               static_cast<unsigned long long>(GetTickCount64() - start));
    }
    EXPECT_EQ(count_of(control_get("/connects"), "localhost:"), 0u);
    server_probe probe;
    probe_server(test_context()->ca_path, server.base_url.c_str(), "", &probe);
    EXPECT_EQ(probe.failed_step, PROBE_DONE) << probe.error;
    EXPECT_STREQ(probe.proxy_source, "");
    EXPECT_STREQ(probe.proxy, "");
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

#ifdef _WIN32
using socket_t = SOCKET;
#else
using socket_t = int;
constexpr int INVALID_SOCKET = -1;
static int closesocket(int fd)
{
    return close(fd);
}
#endif

plain_listener::plain_listener()
{
    socket_t fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd == INVALID_SOCKET) {
        // No socket: nothing to close (cppcheck does not see INVALID_SOCKET's value).
        // cppcheck-suppress resourceLeak
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, 8) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        closesocket(fd);
        return;
    }
    // The listener owns the socket from here; its destructor closes it.
    socket_handle = static_cast<uintptr_t>(fd);
    port = ntohs(address.sin_port);
}

plain_listener::~plain_listener()
{
    if (port > 0)
        closesocket(static_cast<socket_t>(socket_handle));
}

int plain_listener::connections()
{
    int n = 0;
    for (;;) {
        pollfd_t one{};
        one.fd = static_cast<socket_t>(socket_handle);
        one.events = POLLIN;
        if (poll_sockets(&one, 1, 200) <= 0)
            return n;
        socket_t accepted = accept(static_cast<socket_t>(socket_handle), nullptr, nullptr);
        if (accepted == INVALID_SOCKET)
            return n;
        closesocket(accepted);
        ++n;
    }
}

} // namespace
