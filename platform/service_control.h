// The service manager: the service control manager on Windows, systemd on Linux.
// The console operations (install, remove) return false on a failure, with the
// last OS error set and *failed_call naming the call that failed; the caller
// reports and ends.
#pragma once
#include <cstdint>

constexpr uint32_t SERVICE_TYPE_OWN_PROCESS = 0x10;
constexpr uint32_t SERVICE_STATE_STOPPED = 1;
constexpr uint32_t SERVICE_STATE_START_PENDING = 2;
constexpr uint32_t SERVICE_STATE_STOP_PENDING = 3;
constexpr uint32_t SERVICE_STATE_RUNNING = 4;
constexpr uint32_t SERVICE_ACCEPTS_STOP = 1;
constexpr uint32_t SERVICE_ACCEPTS_PRESHUTDOWN = 0x100;
constexpr uint32_t SERVICE_CONTROL_CODE_STOP = 1;
constexpr uint32_t SERVICE_CONTROL_CODE_SHUTDOWN = 5;
constexpr uint32_t SERVICE_CONTROL_CODE_PRESHUTDOWN = 15;
// How long the service manager waits for a stop after the pre-shutdown
// control, in milliseconds; set at installation (Windows only).
constexpr uint32_t SERVICE_PRESHUTDOWN_TIMEOUT_MS = 30000;

// Field for field the SCM's SERVICE_STATUS.
struct service_status_record {
    uint32_t service_type;
    uint32_t current_state;
    uint32_t controls_accepted;
    uint32_t win32_exit_code;
    uint32_t service_specific_exit_code;
    uint32_t check_point;
    uint32_t wait_hint;
};

typedef void (*service_main_proc)(uint32_t argc, wchar_t **argv);
typedef void (*service_handler_proc)(uint32_t control);

// Runs main_proc as the service named name. Windows: the control dispatcher.
// Linux: blocks SIGTERM and SIGINT for every thread to come, then calls main_proc
// with a non-null vector on this thread. Returns the process exit code: 0 after
// a run whose last report carried no exit code, else the error (Windows: the
// dispatcher's error when it cannot start; Linux: 1 when the run failed).
uint32_t service_dispatch(const wchar_t *name, service_main_proc main_proc);

// Registers the control handler. Windows: it runs on the dispatcher's thread
// with every control the service manager sends. Linux: a thread that waits for
// SIGTERM or SIGINT and calls handler with SERVICE_CONTROL_CODE_STOP. Returns
// false with the last OS error set.
bool service_register_handler(const wchar_t *name, service_handler_proc handler);

// Tells the service manager the state (Linux: the notify socket, when systemd
// gave one). Returns false with the last OS error set.
bool service_set_status(const service_status_record *status);
// A running service's state in a few words for the service manager's own
// view (Linux: "STATUS=" on the notify socket, which "systemctl status"
// shows; Windows: nothing, its service manager has no such line). Returns
// false with the last OS error set.
bool service_announce(const char *text);

// Removal, step by step. service_remove stops the installed service when it
// accepts a stop and deletes it; *existed is false when no such service exists.
// service_present polls whether it still exists (or still runs).
bool service_remove(const wchar_t *name, bool *existed, const wchar_t **failed_call);
bool service_present(const wchar_t *name, bool *present, const wchar_t **failed_call);

// Creates the service with the given display name and description, sets its
// recovery and its pre-shutdown time-out (Windows; Linux: the unit's stop
// time-out), and starts it without waiting.
bool service_create_and_start(const wchar_t *name, const wchar_t *display_name,
                              const wchar_t *description, const wchar_t **failed_call);

// Gives a service that an installer package created the same settings as
// service_create_and_start: the display name, the description, the quoted
// executable path, the dependencies and the recovery. Linux: the unit carries
// them; nothing to do.
bool service_configure(const wchar_t *name, const wchar_t *display_name, const wchar_t *description,
                       const wchar_t **failed_call);
// Install time, before the configuration is written: the account the service
// runs as, made where it is missing (Linux: the system user and group
// "veskanvav", as the package makes them; Windows: the local system account,
// nothing to do).
bool service_prepare_account(const wchar_t **failed_call);

// Linux, test builds only: the systemctl and systemd-sysusers programs and the
// unit folder to use instead of the system's (null or empty: unchanged). The
// product never calls it: its tools and folder are fixed.
void service_control_use_test_tools(const char *systemctl, const char *sysusers, const char *units);

// What the service manager says about the installed service, for the
// diagnostics; nothing is changed. Texts are the manager's own words
// ("running", "auto", "enabled", ...), UTF-8.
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
