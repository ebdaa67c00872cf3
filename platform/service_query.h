// What the service manager says about the installed service, for the
// diagnostics; nothing is changed. One thread: the diagnostics' own.
#pragma once
#include <cstdint>

// Texts are the manager's own words ("running", "auto", "enabled", ...), UTF-8.
struct service_query_record {
    bool manager_available; // false: no service manager to ask (no systemd)
    bool installed;
    char state[32];       // "running", "stopped", ... (systemd: is-active's answer)
    char start_type[32];  // Windows: "auto", "demand", ...; systemd: is-enabled's answer
    bool start_automatic; // started at boot (auto start / enabled)
    bool running;
    bool has_recovery;       // the manager keeps recovery actions (Windows)
    uint32_t recovery_error; // 0, or why they could not be read
    bool recovery_known;     // Windows: the recovery actions were read
    bool recovery_set;       // Windows: at least one restart action
};

// The diagnostics' own proxy variables become the service's: Linux reads the
// unit's Environment= (drop-ins included) from systemd and puts its proxy
// variables in place of the caller's (https_proxy, all_proxy, no_proxy in both
// letter cases); without systemd nothing changes. Windows: nothing to do here.
// Returns true when the variables were replaced. Single-threaded callers only.
bool service_adopt_proxy_environment(const wchar_t *name);

// Fills *record. Returns false with the last OS error set when the manager
// could not be asked at all (record->manager_available then tells why).
bool service_query(const wchar_t *name, service_query_record *record);
