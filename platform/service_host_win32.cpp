// The service control manager's side of a running service: the dispatcher,
// the control handler and the status reports.
#include "platform/service_host.h"

#include <windows.h>

// Set by service_dispatch before the dispatcher starts, since dispatch_main's fixed signature
// cannot carry it.
static service_main_proc service_main_target;
static service_handler_proc control_handler;
// Comes from service_register_handler, which must run before service_set_status reports through
// it.
static SERVICE_STATUS_HANDLE status_handle;

static void WINAPI dispatch_main(DWORD argc, LPWSTR *argv)
{
    service_main_target(argc, argv);
}

// The extended form: the plain handler is never given the pre-shutdown control.
static DWORD WINAPI dispatch_control(DWORD control, DWORD, LPVOID, LPVOID)
{
    // Every control is passed on, the event type and data are dropped, and NO_ERROR is always
    // returned.
    control_handler(control);
    return NO_ERROR;
}

uint32_t service_dispatch(const wchar_t *name, service_main_proc main_proc)
{
    service_main_target = main_proc;
    SERVICE_TABLE_ENTRYW table[] = {{const_cast<LPWSTR>(name), dispatch_main}, {nullptr, nullptr}};
    // The call blocks while the service runs. Its failure, such as a process not started by the
    // service manager, becomes the return code, while a normal run returns 0 whatever the last
    // reported exit code.
    if (!StartServiceCtrlDispatcherW(table))
        return GetLastError();
    return 0;
}

bool service_register_handler(const wchar_t *name, service_handler_proc handler)
{
    control_handler = handler;
    status_handle = RegisterServiceCtrlHandlerExW(name, dispatch_control, nullptr);
    // On failure, the registration call's last error is left for the caller.
    return status_handle != nullptr;
}

bool service_announce(const char *)
{
    return true;
}

bool service_set_status(const service_status_record *status)
{
    SERVICE_STATUS record;
    // Copied field for field, since the record's layout matches SERVICE_STATUS.
    record.dwServiceType = status->service_type;
    record.dwCurrentState = status->current_state;
    record.dwControlsAccepted = status->controls_accepted;
    record.dwWin32ExitCode = status->win32_exit_code;
    record.dwServiceSpecificExitCode = status->service_specific_exit_code;
    record.dwCheckPoint = status->check_point;
    record.dwWaitHint = status->wait_hint;
    return SetServiceStatus(status_handle, &record) != 0;
}
