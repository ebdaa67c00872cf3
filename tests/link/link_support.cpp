/*
 * Gives the link tests one shared link_context, settings store and test server per process.
 * link_test_setup starts the server and opens the configuration once under call_once, then on
 * every call rewrites the configuration, resets the server through its control API and clears the
 * context's kept connections and token-post state. control_call carries each control request on a
 * fresh libcurl handle with proxies off, and json_text, read_string and server_requests pick
 * values and records out of the server's JSON answers without a full parser. record_sleeps swaps
 * the context's pause for a recorder. On Windows the settings live in the registry; elsewhere in a
 * file this process writes, next to a server it starts itself.
 */
#include "tests/link/link_support.h"
#include "events/report.h"
#include "link/connection.h"
#include "link/link_internal.h"
#include "link/tls_sessions.h"
#include "token/enumeration.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

// Process-wide state behind test_context and link_test_setup; context.config is set to point at
// test_settings, so tests share one store.
static test_server_info server;
static settings test_settings;
static link_context context;
#ifndef _WIN32
static std::string config_path;
#endif

// libcurl write callback: appends each chunk to the std::string given as WRITEDATA and returns the
// full size, since any other count makes libcurl abort the transfer.
static size_t append_to_string(char *bytes, size_t size, size_t count, void *out)
{
    static_cast<std::string *>(out)->append(bytes, size * count);
    return size * count;
}

// GET, or POST with json as the body when json is non-null. An empty CURLOPT_PROXY keeps
// https_proxy and the like, which tests set, from routing control calls through a proxy; NOSIGNAL
// keeps libcurl from using signals for its timeout. The status is written before the result is
// checked, but a transport failure throws instead of returning.
static std::string control_call(const std::string &path, const std::string *json, long *status)
{
    std::string answer;
    CURL *curl = curl_easy_init();
    std::string url = server.control_url + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    if (json != nullptr)
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json->c_str());
    CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status);
    curl_easy_cleanup(curl);
    if (code != CURLE_OK)
        throw std::runtime_error("control API unreachable: " + path);
    return answer;
}

std::string control_get(const std::string &path)
{
    long status = 0;
    std::string answer = control_call(path, nullptr, &status);
    // A 408 turns into an empty string, so a timed-out query reads as no data rather than as the
    // body of the 408 answer.
    return status == 408 ? std::string() : answer;
}

std::string control_post(const std::string &path, const std::string &json)
{
    long status = 0;
    // Unlike control_get, every HTTP status passes through with its body; only an unreachable
    // server throws.
    return control_call(path, &json, &status);
}

static int process_id(void)
{
#ifdef _WIN32
    return _getpid();
#else
    return getpid();
#endif
}

void set_env(const char *name, const char *value)
{
#ifdef _WIN32
    // _putenv_s with an empty value removes the variable on Windows, matching unsetenv below.
    _putenv_s(name, value != nullptr ? value : "");
#else
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
#endif
}

#ifdef _WIN32
static const char CONFIG_KEY[] = "Software\\Halvirn Veskan VAV Revivirozuvu";

// The server runs on the Linux side, started by the ctest fixture that writes
// the ready file; its directories are reached through Wine's Z: drive.
static void start_server(void)
{
    std::string build = std::string("Z:") + VAV_TEST_BINARY_DIR;
    std::string line;
    std::ifstream file(build + "/server.json");
    // Only the first line of server.json is read; a missing file or an empty first line means the
    // server was not started beforehand.
    if (!std::getline(file, line))
        throw std::runtime_error("no test server: run the link_testserver_start test first");
    server.base_url = json_text(line, "base_url");
    server.control_url = json_text(line, "control_url");
    server.proxy = json_text(line, "proxy");
    // ca_path is the CA folder the transport trusts; the kept-connection tests copy it and change
    // ca_path to the copy.
    snprintf(context.ca_path, sizeof context.ca_path, "%s/ca", build.c_str());
}

static void set_registry_text(const char *name, const std::string *value)
{
    // A null value deletes the registry value, so the setting is unset rather than empty; REG_SZ
    // needs the size to include the terminating NUL.
    if (value == nullptr)
        RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name);
    else
        RegSetKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name, REG_SZ, value->c_str(),
                        static_cast<DWORD>(value->size() + 1));
}

// The Windows form ignores extra: only BaseURL and ProxyURL go to the registry.
void write_config(const std::string &base_url, const std::string *proxy_url, const std::string &)
{
    set_registry_text("BaseURL", &base_url);
    set_registry_text("ProxyURL", proxy_url);
}

void write_proxy_url_number(uint32_t value)
{
    DWORD number = value;
    RegSetKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, "ProxyURL", REG_DWORD, &number, sizeof number);
}

static void open_config(void)
{
    HKEY key = nullptr;
    // Creates the key if missing so the first write_config can set values in it; the handle is
    // closed at once since later writes name the key by path.
    RegCreateKeyExA(HKEY_LOCAL_MACHINE, CONFIG_KEY, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                    nullptr);
    RegCloseKey(key);
    write_config(server.base_url, nullptr);
    config_open(&test_settings.store);
}
#else
static void start_server(void)
{
    std::string build = VAV_TEST_BINARY_DIR;
    // The ready file carries this process id, so parallel test processes each start and read their
    // own server; --watch-pid passes the same id to the server.
    std::string ready = build + "/server-" + std::to_string(process_id()) + ".json";
    std::string command = "python3 " VAV_SOURCE_DIR "/tools/testserver/testserver.py --ca-dir " +
                          build + "/ca --hold 2 --ready-file " + ready + " --watch-pid " +
                          std::to_string(process_id()) + " >/dev/null &";
    // The trailing & backgrounds the server, so system returns once the shell has launched it; a
    // nonzero result means the shell itself failed.
    if (system(command.c_str()) != 0)
        throw std::runtime_error("cannot start the test server");
    std::string line;
    // Polls up to 600 times 50 ms, about 30 s, until the ready file has a first line; the file is
    // removed once read.
    for (int i = 0; i < 600 && line.empty(); ++i) {
        std::ifstream file(ready);
        if (!std::getline(file, line))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (line.empty())
        throw std::runtime_error("the test server did not start");
    remove(ready.c_str());
    server.base_url = json_text(line, "base_url");
    server.control_url = json_text(line, "control_url");
    server.proxy = json_text(line, "proxy");
    snprintf(context.ca_path, sizeof context.ca_path, "%s/ca", build.c_str());
}

static void open_config(void)
{
    // Named by process id like the ready file, and removed at exit by the atexit handler.
    config_path =
        std::string(VAV_TEST_BINARY_DIR) + "/link-" + std::to_string(process_id()) + ".conf";
    write_config(server.base_url, nullptr);
    // The file is written and VESKANVAV_CONFIG set before config_open, so the store opens on a
    // file that already holds BaseURL.
    setenv("VESKANVAV_CONFIG", config_path.c_str(), 1);
    config_open(&test_settings.store);
    atexit([] { remove(config_path.c_str()); });
}

void write_config(const std::string &base_url, const std::string *proxy_url,
                  const std::string &extra)
{
    // Truncating rewrites the whole file, so a setting left out of this call is gone rather than
    // kept from before.
    std::ofstream file(config_path, std::ios::trunc);
    file << "BaseURL=" << base_url << "\n";
    if (proxy_url != nullptr)
        file << "ProxyURL=" << *proxy_url << "\n";
    if (!extra.empty())
        file << extra << "\n";
}
#endif

const test_server_info &link_test_setup(void)
{
    static std::once_flag once;
    // The server is started before open_config because open_config writes the server's base_url.
    std::call_once(once, [] {
        link_global_init();
        context.config = &test_settings;
        context.pause = sleep_ms;
        // As in the service: connections are kept per trust generation.
        context.sessions = tls_sessions_create();
        start_server();
        open_config();
        snprintf(context.uuid_header, sizeof context.uuid_header, "X-UUID: link-test-%d",
                 process_id());
    });
    // Runs on every call, not just the first, restoring the default configuration and clearing
    // server and link state, so a test can call it again mid-way to start over, as the per-mode
    // loop does.
    write_config(server.base_url, nullptr);
    control_post("/reset", "{}");
    reset_link_state();
    return server;
}

link_context *test_context(void)
{
    return &context;
}

void drop_kept_connections(void)
{
    // The exchange connection is dropped without post_lock; the token posts' connection only under
    // it, the lock post callers hold around http_post_kept, so no post in flight loses its
    // connection.
    connection_drop(&context, &context.exchange_connection);
    std::lock_guard<std::mutex> in_order(context.token_posts.post_lock);
    connection_drop(&context, &context.token_posts.connection);
}

void reset_link_state(void)
{
    drop_kept_connections();
    limit_reset(&context.events);
    context.events.now_ms = nullptr;
    context.unsecured_poll_reported = false;
    context.unsecured_polls = 0;
    // token_posts.lock, not post_lock, guards the pending and accepted documents; free on null
    // does nothing, so an already empty state resets too.
    std::lock_guard<std::mutex> hold(context.token_posts.lock);
    free(context.token_posts.pending);
    context.token_posts.pending = nullptr;
    context.token_posts.closed = false;
    context.token_posts.retry_ms = PENDING_RETRY_MS;
    context.token_posts.retry_at_ms = 0;
    free(context.token_posts.accepted);
    context.token_posts.accepted = nullptr;
}

bool list_and_post_tokens(link_context *context)
{
    TokenRecord *records = nullptr;
    uint32_t count = 0;
    // On failure nothing is published and records stay unowned here.
    if (!get_token_list(&context->cards, CK_TRUE, &records, &count))
        return false;
    return publish_and_post_tokens(context, records, count);
}

std::string json_quote(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Reads the JSON string literal at text[at] (its opening quote); returns the
// position after it.
static size_t read_string(const std::string &text, size_t at, std::string *out)
{
    out->clear();
    size_t i = at + 1;
    while (i < text.size() && text[i] != '"') {
        char c = text[i++];
        if (c != '\\') {
            *out += c;
            continue;
        }
        char e = text[i++];
        switch (e) {
        case 'n':
            *out += '\n';
            break;
        case 'r':
            *out += '\r';
            break;
        case 't':
            *out += '\t';
            break;
        case 'u':
            // The server escapes only bytes (latin-1), so one byte per escape.
            *out += static_cast<char>(strtol(text.substr(i, 4).c_str(), nullptr, 16));
            i += 4;
            break;
        default:
            *out += e;
        }
    }
    // i rests on the closing quote, so i + 1 is the first position after the literal.
    return i + 1;
}

std::string json_text(const std::string &json, const char *name)
{
    // The key must be written as "name": with one space, as the server writes it; the first match
    // anywhere wins, even inside a nested object.
    std::string key = std::string("\"") + name + "\": ";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return "<absent>";
    at += key.size();
    if (json.compare(at, 4, "null") == 0)
        return "<null>";
    // Non-string values run to the next comma or brace and come back as raw text: "accepted": 3}
    // gives "3".
    if (json[at] != '"') {
        size_t end = json.find_first_of(",}", at);
        return json.substr(at, end - at);
    }
    std::string value;
    read_string(json, at, &value);
    return value;
}

std::vector<std::string> server_requests(const std::string &path)
{
    std::string all = control_get("/requests?path=" + path);
    std::vector<std::string> records;
    // Records are flat objects: split at each "{" outside strings.
    size_t depth = 0, start = 0;
    // Starts after the first [; depth counts braces so a nested object stays inside its record,
    // and strings are skipped whole so braces inside a body are not counted.
    for (size_t i = all.find('[') + 1; i < all.size(); ++i) {
        if (all[i] == '"') {
            std::string skipped;
            // read_string returns the position after the closing quote; one is taken off because
            // the loop's ++i steps past it.
            i = read_string(all, i, &skipped) - 1;
        } else if (all[i] == '{') {
            if (depth++ == 0)
                start = i;
        } else if (all[i] == '}') {
            if (--depth == 0)
                records.push_back(all.substr(start, i - start + 1));
        }
    }
    return records;
}

void queue_command(const std::string &body, const std::string &options)
{
    // options is spliced in raw after the body, so it must already be valid JSON members.
    control_post("/queue",
                 "{\"body\": " + json_quote(body) + (options.empty() ? "" : ", " + options) + "}");
}

void set_fault(const std::string &json)
{
    control_post("/fault", json);
}

static std::mutex sleeps_lock;
static std::vector<uint32_t> sleeps;

void record_sleeps(void)
{
    std::lock_guard<std::mutex> hold(sleeps_lock);
    sleeps.clear();
    // Replaces sleep_ms: each wait is logged and returns at once, so code under test never really
    // sleeps, and the list is cleared for the new test.
    context.pause = [](uint32_t ms) {
        std::lock_guard<std::mutex> hold(sleeps_lock);
        sleeps.push_back(ms);
    };
}

std::vector<uint32_t> recorded_sleeps(void)
{
    std::lock_guard<std::mutex> hold(sleeps_lock);
    return sleeps;
}

// Events go to stderr as "0x" + identifier + text only with the source open.
namespace
{
// Added as a global environment so the event source is open across every test in the binary,
// registered before the first and removed after the last.
struct event_source_environment : testing::Environment {
    void SetUp() override
    {
        register_event_source();
    }
    void TearDown() override
    {
        deregister_event_source();
    }
};
const testing::Environment *const event_source_env =
    testing::AddGlobalTestEnvironment(new event_source_environment);
} // namespace
