// The service's configuration values: their names, limits, types and defaults,
// and the rule that a refused read keeps the last good value. Built on the raw
// store of platform/config.h (the registry on Windows, a file on Linux).
//
// The Coordinator owns one settings record for the life of the process and
// passes it down; settings_read may be called from any thread.
#pragma once
#include "platform/config.h"

#include <cstddef>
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
    std::mutex lock;     // guards values
    char values[SETTING_COUNT][SETTING_TEXT_SIZE]; // the last good value of each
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
