// Shared set-up of the link tests: one test server per test process (started
// from tools/testserver, stopped when the process ends), the configuration the
// transport reads and its control API. Events are captured with
// tests/support/events_capture.h.
#pragma once
#include "link/link_context.h"
#include "tests/support/events_capture.h"

#include <cstdint>
#include <string>
#include <vector>

struct test_server_info {
    std::string base_url; // https://localhost:PORT
    std::string control_url;
    std::string proxy; // 127.0.0.1:PORT, a CONNECT proxy
};

// Starts the server (once), fills the test context's settings, ca_path and
// uuid_header, writes the configuration file with BaseURL = the server and no
// ProxyURL, and resets the server's records, queue and faults.
const test_server_info &link_test_setup(void);

// The link context of this test process (one for all tests, made by
// link_test_setup; its token list event is the tests' own to create).
link_context *test_context(void);

// Closes the connections that the context keeps (the exchange thread's and the
// token posts').
void drop_kept_connections(void);

// Forgets the link's own state between cases: the kept connections, the event
// limiter (back on the system clock), any token information document that
// waits, the closed mark of the final post and the report of a poll without
// "X-SECURITY".
void reset_link_state(void);

// Enumerates the cards and publishes and posts them as the token monitor does
// after a slot event. False when the enumeration or the publication failed.
bool list_and_post_tokens(link_context *context);

// Rewrites the configuration file; a null proxy leaves ProxyURL out. extra is
// written as it is (further Name=Value lines).
void write_config(const std::string &base_url, const std::string *proxy_url,
                  const std::string &extra = "");

#ifdef _WIN32
// ProxyURL as a number (REG_DWORD) instead of text.
void write_proxy_url_number(uint32_t value);
#endif

// Sets (value null: removes) an environment variable that libcurl reads.
void set_env(const char *name, const char *value);

// Control API calls: JSON text in and out; status 408 gives "".
std::string control_get(const std::string &path);
// Returns the control server's answer.
std::string control_post(const std::string &path, const std::string &json);

// A JSON string literal of text.
std::string json_quote(const std::string &text);
// The string value of "name" in a flat JSON object, or "<null>" when it is null
// and "<absent>" when missing.
std::string json_text(const std::string &json, const char *name);
// The flat records of /requests as separate JSON texts.
std::vector<std::string> server_requests(const std::string &path);

// Queues a command answered with fresh X-SSP-ID / X-SECURITY lines; options is
// extra JSON members (e.g. "\"security\": false").
void queue_command(const std::string &body, const std::string &options = "");
void set_fault(const std::string &json);

// The pauses asked for through the context's pause since the last call of
// record_sleeps, which also installs the recorder.
void record_sleeps(void);
std::vector<uint32_t> recorded_sleeps(void);

// Checks the identifiers of the captured events where they can be seen.
#define EXPECT_EVENTS(captured, ...)                                                               \
    do {                                                                                           \
        if (events_observable()) {                                                                 \
            EXPECT_THAT(event_ids(captured), testing::ElementsAre(__VA_ARGS__)) << (captured);     \
        }                                                                                          \
    } while (0)
