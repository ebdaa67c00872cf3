// The service's configuration values: their names, limits, types and defaults,
// and the rule that a refused read keeps the last good value. Built on the raw
// store of platform/config.h (the registry on Windows, a file on Linux).
//
// The Coordinator owns one settings record for the life of the process and
// passes it down; settings_read may be called from any thread.
#pragma once
#include "platform/config.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

// One entry per value in settings.cpp; a new value is a new id, its entry
// there, its texts in the catalog when it reports, and a test.
enum setting_id {
    SETTING_BASE_URL,         // the server, without a trailing slash
    SETTING_PROXY_URL,        // empty: libcurl's default; "-": none; else the proxy
    SETTING_CRYPTOKI_LIBRARY, // the PKCS#11 library; default vavpkcs11 in the OS's naming
    SETTING_COUNT
};

// Room for the longest value of any setting, with its terminator.
constexpr size_t SETTING_TEXT_SIZE = 1024;

struct settings {
    config_store *store; // open for reading; null reads every value as absent
    std::mutex lock;     // guards values and changed_told
    char values[SETTING_COUNT][SETTING_TEXT_SIZE]; // the last good value of each
    // The last CryptokiLibrary value told to need a restart ("" for none).
    char changed_told[SETTING_TEXT_SIZE];
};

// Opens the store into s (values empty). Returns false after reporting
// 0xCF00012F; s->store is null then. settings_close frees the store.
bool settings_open(settings *s);
void settings_close(settings *s);

// Install time ("/install", single-threaded): creates the store when missing
// and writes the install default of every value that has one (BaseURL) when the
// value is missing or not text. Returns false with the last OS error set and
// *failed_call naming the call that failed.
bool settings_prepare_defaults(const wchar_t **failed_call);

// Reads the value again and reports a refusal with the value's own events; a
// refused read leaves the last good value. copy (SETTING_TEXT_SIZE bytes)
// receives the value as it stands after the read, taken under the same lock,
// so that no reader sees a half-written text. Returns false when the read was
// refused.
bool settings_read(settings *s, setting_id id, char *copy);

// CryptokiLibrary is used once, at the start (its settings_read then). Reads it
// again and, when it now names another library, reports once per new value that
// a restart is needed (0x8F020162). Any thread; the transport calls it before
// each request.
void settings_notice_restart_changes(settings *s);

// For the diagnostics: one value as the store holds it, read without a report
// and without touching the kept values. Any thread.
struct setting_inspection {
    const char *name; // "BaseURL", ...
    uint32_t error;   // 0, OS_ERROR_NOT_FOUND (absent), OS_ERROR_MORE_DATA (too long), ...
    bool is_text;     // of the store's text type
    char value[SETTING_TEXT_SIZE];     // as stored (empty unless error is 0)
    char effective[SETTING_TEXT_SIZE]; // what the service would use ("" when refused)
};
// store may be null (no store: every value absent).
void settings_inspect(config_store *store, setting_id id, setting_inspection *out);

// The request URL is BaseURL followed by the request's path; the longest path
// is the token list's. The transport builds the URL in a buffer of
// REQUEST_URL_MAX_LENGTH + 1 bytes, so a BaseURL that would not leave room for
// the path is refused rather than cut.
constexpr size_t REQUEST_URL_MAX_LENGTH = SETTING_TEXT_SIZE - 1;
constexpr size_t REQUEST_PATH_MAX_LENGTH = sizeof "/vav/v1/token_info" - 1;
// The longest BaseURL the service accepts, in bytes, after its trailing slashes.
constexpr size_t BASE_URL_MAX_LENGTH = REQUEST_URL_MAX_LENGTH - REQUEST_PATH_MAX_LENGTH;

// What a BaseURL is worth. The one judgement that the service (at start and
// before every request) and the diagnostics share.
enum base_url_fault {
    BASE_URL_GOOD,
    BASE_URL_EMPTY,
    BASE_URL_NOT_HTTPS, // requests go over https only: PINs travel in them
    BASE_URL_NO_HOST,
    BASE_URL_TOO_LONG, // longer than BASE_URL_MAX_LENGTH
};

struct base_url_verdict {
    base_url_fault fault;
    bool slash_dropped; // it ended in "/": used without (a note, not a fault)
    size_t length;      // bytes of the URL as it is used
};

// Judges the zero-terminated url in place: drops its trailing slashes (the
// request path brings its own), then checks scheme, host and length. Returns
// the fault, also in out. Any thread.
base_url_fault base_url_judge(char *url, base_url_verdict *out);

// The fault in words, English or Dutch, for the event and the diagnostics.
const char *base_url_fault_text(base_url_fault fault, bool dutch);
