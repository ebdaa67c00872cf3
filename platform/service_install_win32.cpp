// The creation and removal of the service by "/install", "/uninstall" and
// "/configure", through the service control manager.
#include "platform/service_install.h"
#include "platform/paths.h"

#include <windows.h>

// Names the failed call for the caller, with GetLastError() left as the call set it.
static bool failed(const wchar_t *call, const wchar_t **failed_call)
{
    *failed_call = call;
    return false;
}

static SC_HANDLE open_manager(DWORD rights)
{
    return OpenSCManagerW(nullptr, L"ServicesActive", rights);
}

// The manager stays open: the process ends right after these operations.
static SC_HANDLE removal_manager;

bool service_remove(const wchar_t *name, bool *existed, const wchar_t **failed_call)
{
    *existed = false;
    removal_manager = open_manager(SC_MANAGER_CONNECT);
    if (removal_manager == nullptr)
        return failed(L"OpenSCManager", failed_call);
    SC_HANDLE service =
        OpenServiceW(removal_manager, name, DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
            return true;
        return failed(L"OpenService", failed_call);
    }
    SERVICE_STATUS status;
    if (!QueryServiceStatus(service, &status))
        return failed(L"QueryServiceStatus", failed_call);
    // A stopped service, or one still starting, accepts no stop control.
    if ((status.dwControlsAccepted & SERVICE_ACCEPT_STOP) != 0 &&
        !ControlService(service, SERVICE_CONTROL_STOP, &status))
        return failed(L"ControlService", failed_call);
    if (!DeleteService(service))
        return failed(L"DeleteService", failed_call);
    if (!CloseServiceHandle(service))
        return failed(L"CloseServiceHandle", failed_call);
    *existed = true;
    return true;
}

bool service_present(const wchar_t *name, bool *present, const wchar_t **failed_call)
{
    *present = false;
    SC_HANDLE service = OpenServiceW(removal_manager, name, SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST)
            return true;
        return failed(L"OpenService", failed_call);
    }
    if (!CloseServiceHandle(service))
        return failed(L"CloseServiceHandle", failed_call);
    *present = true;
    return true;
}

// Restart after 5 s, after 30 s, then every 5 minutes; the count starts again
// after a day without failure.
static bool set_recovery(SC_HANDLE service, const wchar_t **failed_call)
{
    SC_ACTION actions[3] = {
        {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 30000}, {SC_ACTION_RESTART, 300000}};
    SERVICE_FAILURE_ACTIONSW failure_actions = {};
    failure_actions.dwResetPeriod = 86400;
    failure_actions.cActions = 3;
    failure_actions.lpsaActions = actions;
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure_actions))
        return failed(L"ChangeServiceConfig2", failed_call);
    // A stop with a non-zero exit code counts as a failure, not only a crash.
    // A service manager without this setting (Wine) still restarts after a
    // crash, so its refusal of the level alone does not stop the installation.
    SERVICE_FAILURE_ACTIONS_FLAG flag = {TRUE};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag) &&
        GetLastError() != ERROR_INVALID_LEVEL)
        return failed(L"ChangeServiceConfig2", failed_call);
    return true;
}

// Time for the final request at a shutdown. A service manager that does not
// know the setting keeps its own time-out, which does not stop the installation.
static bool set_preshutdown_timeout(SC_HANDLE service, const wchar_t **failed_call)
{
    SERVICE_PRESHUTDOWN_INFO info = {SERVICE_PRESHUTDOWN_TIMEOUT_MS};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_PRESHUTDOWN_INFO, &info) &&
        GetLastError() != ERROR_INVALID_LEVEL)
        return failed(L"ChangeServiceConfig2", failed_call);
    return true;
}

// The executable's path, quoted, as the service's command line: unquoted, a
// path with blanks would let the service manager try "C:\Program.exe" first.
// Null with the last OS error set when the path cannot be had.
static const wchar_t *service_command(void)
{
    static wchar_t command[8192];
    command[0] = L'"';
    size_t n = exe_path_w(command + 1, 8190);
    if (n == 0)
        return nullptr;
    command[1 + n] = L'"';
    command[2 + n] = L'\0';
    return command;
}

// Started after the smart card service and the event log.
static const wchar_t DEPENDENCIES[] = L"SCardSvr\0eventlog\0";

// What CreateServiceW cannot set: the description, the recovery and the time
// at a shutdown.
static bool set_more_config(SC_HANDLE service, const wchar_t *description,
                            const wchar_t **failed_call)
{
    SERVICE_DESCRIPTIONW text = {const_cast<LPWSTR>(description)};
    if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text))
        return failed(L"ChangeServiceConfig2", failed_call);
    if (!set_recovery(service, failed_call))
        return false;
    return set_preshutdown_timeout(service, failed_call);
}

bool service_create_and_start(const wchar_t *name, const wchar_t *display_name,
                              const wchar_t *description, const wchar_t **failed_call)
{
    SC_HANDLE manager = open_manager(SC_MANAGER_CREATE_SERVICE);
    if (manager == nullptr)
        return failed(L"OpenSCManager", failed_call);
    const wchar_t *command = service_command();
    if (command == nullptr)
        return failed(L"GetModuleFileName", failed_call);

    SC_HANDLE service =
        CreateServiceW(manager, name, display_name, SERVICE_CHANGE_CONFIG | SERVICE_START,
                       SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command,
                       nullptr, nullptr, DEPENDENCIES, nullptr, L"");
    if (service == nullptr)
        return failed(L"CreateService", failed_call);
    if (!set_more_config(service, description, failed_call))
        return false;

    if (!StartServiceW(service, 0, nullptr))
        return failed(L"StartService", failed_call);
    return true;
}

bool service_configure(const wchar_t *name, const wchar_t *display_name, const wchar_t *description,
                       const wchar_t **failed_call)
{
    SC_HANDLE manager = open_manager(SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return failed(L"OpenSCManager", failed_call);
    const wchar_t *command = service_command();
    if (command == nullptr)
        return failed(L"GetModuleFileName", failed_call);
    SC_HANDLE service = OpenServiceW(manager, name, SERVICE_CHANGE_CONFIG);
    if (service == nullptr)
        return failed(L"OpenService", failed_call);
    // The dependencies again: Wine's service manager drops them otherwise.
    if (!ChangeServiceConfigW(service, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE,
                              command, nullptr, nullptr, DEPENDENCIES, nullptr, nullptr,
                              display_name))
        return failed(L"ChangeServiceConfig", failed_call);
    return set_more_config(service, description, failed_call);
}

// The service runs as the local system account.
bool service_prepare_account(const wchar_t **failed_call)
{
    *failed_call = nullptr;
    return true;
}
