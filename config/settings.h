// The service's configuration values: their names, limits, types and defaults,
// and the rule that a refused read keeps the last good value. Built on the raw
// store of platform/config.h (the registry on Windows, a file on Linux). It
// reports nothing: each operation returns what it found, and the caller that
// knows the context tells it (link/settings_report.h).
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
    // The last CryptokiLibrary value returned as needing a restart ("" for none).
    char changed_told[SETTING_TEXT_SIZE];
};

// Opens the store into s (values empty). Returns 0, or the OS error code of
// the opening (also the last error); s->store is null then. *line_without_value
// receives the number of the store's first line that holds no value (Linux
// files; 0 for none), which the caller tells. settings_close frees the store.
uint32_t settings_open(settings *s, uint32_t *line_without_value);
void settings_close(settings *s);

// Install time ("/install", single-threaded): creates the store when missing
// and writes the install default of every value that has one (BaseURL) when the
// value is missing or not text. Returns false with the last OS error set and
// *failed_call naming the call that failed.
bool settings_prepare_defaults(const wchar_t **failed_call);

// What the store gave for a value.
enum setting_finding {
    SETTING_TEXT,       // text of the store's text type, within the value's size
    SETTING_ABSENT,     // not in the store, or no store
    SETTING_NOT_TEXT,   // of another type
    SETTING_UNREADABLE, // the read failed: error (OS_ERROR_MORE_DATA: too long)
    SETTING_INVALID,    // text that the value's own check refuses: error and cause
};

// The one rule for accepting a value, as settings_read, settings_inspect and
// the diagnostics apply it, and what a refusal is told with. The config layer
// tells nothing: the caller that knows the context reports a refused value
// with read_failed_id (%1 the code, %2 its text or the cause) or not_text_id.
struct setting_verdict {
    setting_id id;
    setting_finding finding;
    bool refused;      // the stored value is not used (an absent value that means empty is used)
    bool defaulted;    // the value used is the default, as it was empty or refused
    uint32_t error;    // ABSENT: OS_ERROR_NOT_FOUND; UNREADABLE: the read's OS code;
                       // INVALID: the code the refusal is told with (invalid data, too long)
    const char *cause; // INVALID: the check's words, English or Dutch; else null
    uint32_t read_failed_id; // 0: a refusal is not told
    uint32_t not_text_id;    // 0: a refusal is not told
};

// Judges one value as the store gave it: error and is_text as config_read_text
// answered (OS_ERROR_NOT_FOUND for no store), value (SETTING_TEXT_SIZE bytes)
// as it read it. Leaves in value what the service uses: the text as the
// value's check leaves it, "" for an absent value that means empty, the
// default where the value has one and is empty or refused, else "". Returns
// true when value is used (not refused, or defaulted). Any thread.
bool setting_judge(setting_id id, uint32_t error, bool is_text, char *value, setting_verdict *out);

// Reads the value again and judges it; a refused read leaves the last good
// value. copy (SETTING_TEXT_SIZE bytes) receives the value as it stands after
// the read, taken under the same lock, so that no reader sees a half-written
// text. verdict (may be null) receives what the read found, for the caller to
// report. Returns false when the value was refused and has no default.
bool settings_read(settings *s, setting_id id, char *copy, setting_verdict *verdict);

// CryptokiLibrary is used once, at the start (its settings_read then). Reads it
// again and returns true, with the new value in now and the loaded one in
// loaded (SETTING_TEXT_SIZE bytes each), when it names another library and
// this value has not been returned yet: the caller tells once per new value
// that a restart is needed (0x8F020162). Any thread; the transport calls it
// before each request.
bool settings_restart_change(settings *s, char *now, char *loaded);

// For the diagnostics: one value as the store holds it and its verdict, read
// without touching the kept values. Any thread.
struct setting_inspection {
    const char *name;                  // "BaseURL", ...
    setting_verdict verdict;           // the same judgement as settings_read's
    char value[SETTING_TEXT_SIZE];     // as stored when read as text, else ""
    char effective[SETTING_TEXT_SIZE]; // what the service would use ("" when refused, no default)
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
