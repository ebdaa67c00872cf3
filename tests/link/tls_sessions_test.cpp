// TLS session reuse between requests, counted by the test server: resumed
// handshakes after the first, full ones where the trust changed or the server
// refuses to resume.
#include "link/http.h"
#include "link/link_internal.h"
#include "link/tls_sessions.h"
#include "tests/link/link_support.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace
{

const char TOKEN_INFO[] = "/vav/v1/token_info";

// A number member of a flat JSON object; -1 when it is missing.
long json_number(const std::string &json, const char *name)
{
    std::string key = std::string("\"") + name + "\":";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return -1;
    return strtol(json.c_str() + at + key.size(), nullptr, 10);
}

struct handshakes {
    long full;
    long resumed;
};

handshakes counted(void)
{
    std::string tls = control_get("/tls");
    // The server writes "name": value; drop the blanks so both forms parse.
    std::string packed;
    for (char c : tls)
        if (c != ' ')
            packed += c;
    return {json_number(packed, "full"), json_number(packed, "resumed")};
}

// Wine's Schannel keeps no session cache: there the requests through the shared
// cache must still work, each with a handshake of its own, resumed or not.
#ifdef _WIN32
#define EXPECT_HANDSHAKES(seen, full_count, resumed_count)                                         \
    EXPECT_EQ((seen).full + (seen).resumed, (full_count) + (resumed_count))
#else
#define EXPECT_HANDSHAKES(seen, full_count, resumed_count)                                         \
    do {                                                                                           \
        EXPECT_EQ((seen).full, full_count);                                                        \
        EXPECT_EQ((seen).resumed, resumed_count);                                                  \
    } while (0)
#endif

struct TlsSessionsTest : testing::Test {
    const test_server_info &server = link_test_setup();
    tls_sessions *sessions = tls_sessions_create();
    tls_sessions *saved = test_context()->sessions;

    void SetUp() override
    {
        ASSERT_NE(sessions, nullptr);
        drop_kept_connections();
        test_context()->sessions = sessions;
        // The server ends each connection after its answer, as a session's
        // reuse needs: libcurl's mbedTLS build (Windows) closes without the TLS
        // close alert, and OpenSSL then drops the session from its cache.
        control_post("/config", R"({"connection": "close"})");
    }
    void TearDown() override
    {
        drop_kept_connections();
        test_context()->sessions = saved;
        tls_sessions_free(sessions);
        control_post("/tls", R"({"resumption": true})");
        control_post("/config", R"({"connection": "keep"})");
        write_config(server.base_url, nullptr);
    }

    void post(int times)
    {
        for (int i = 0; i < times; ++i)
            ASSERT_TRUE(http_post(test_context(), TOKEN_INFO, "[]", nullptr, nullptr, 20));
    }
};

TEST_F(TlsSessionsTest, LaterRequestsResumeTheFirstSession)
{
    post(5);
    handshakes seen = counted();
    EXPECT_HANDSHAKES(seen, 1, 4);
}

TEST_F(TlsSessionsTest, WithoutASharedCacheEveryHandshakeIsFull)
{
    test_context()->sessions = nullptr;
    post(3);
    handshakes seen = counted();
    EXPECT_HANDSHAKES(seen, 3, 0);
}

TEST_F(TlsSessionsTest, ServerThatRefusesResumptionStillAnswers)
{
    control_post("/tls", R"({"resumption": false})");
    post(3);
    handshakes seen = counted();
    EXPECT_HANDSHAKES(seen, 3, 0);
}

// A session verified under one trust never resumes under another: another
// BaseURL spelling of the same server, or a change in the CA directory, makes
// the next handshake a full one.
TEST_F(TlsSessionsTest, ChangedTrustStartsFresh)
{
    post(2);
    std::string upper = server.base_url;
    size_t host = upper.find("localhost");
    ASSERT_NE(host, std::string::npos);
    upper.replace(host, 9, "LOCALHOST");
    write_config(upper, nullptr);
    post(2);
    handshakes seen = counted();
    EXPECT_HANDSHAKES(seen, 2, 2);

    std::string extra = std::string(test_context()->ca_path) + "/unrelated.txt";
    FILE *file = fopen(extra.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("not a certificate\n", file);
    fclose(file);
    post(2);
    remove(extra.c_str());
    seen = counted();
    EXPECT_HANDSHAKES(seen, 3, 3);
}

} // namespace
