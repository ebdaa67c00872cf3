// Running as the service under the service manager: the service control
// manager on Windows, systemd on Linux. The dispatcher, the control handler
// and the status reports.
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
