// What the service control manager says about the installed service, for the
// diagnostics.
#include "platform/service_query.h"

#include <cstdio>
#include <cstdlib>
#include <windows.h>

// Turns dwCurrentState into the word kept in record->state; a value outside the seven listed gives
// "unknown".
static const char *state_name(DWORD state)
{
    switch (state) {
    case SERVICE_STOPPED:
        return "stopped";
    case SERVICE_START_PENDING:
        return "start pending";
    case SERVICE_STOP_PENDING:
        return "stop pending";
    case SERVICE_RUNNING:
        return "running";
    case SERVICE_CONTINUE_PENDING:
        return "continue pending";
    case SERVICE_PAUSE_PENDING:
        return "pause pending";
    case SERVICE_PAUSED:
        return "paused";
    default:
        return "unknown";
    }
}

// Does the same for dwStartType, whose word is kept in record->start_type.
static const char *start_type_name(DWORD type)
{
    switch (type) {
    case SERVICE_BOOT_START:
        return "boot";
    case SERVICE_SYSTEM_START:
        return "system";
    case SERVICE_AUTO_START:
        return "auto";
    case SERVICE_DEMAND_START:
        return "demand";
    case SERVICE_DISABLED:
        return "disabled";
    default:
        return "unknown";
    }
}

// There are no proxy variables to take over here; false says nothing was replaced.
bool service_adopt_proxy_environment(const wchar_t *)
{
    return false;
}

bool service_query(const wchar_t *name, service_query_record *record)
{
    *record = {};
    bool ok = false;
    SC_HANDLE service = nullptr;
    QUERY_SERVICE_CONFIGW *config = nullptr;
    SERVICE_FAILURE_ACTIONSW *actions = nullptr;
    SERVICE_STATUS_PROCESS status;
    DWORD needed = 0;
    // Without a manager the record stays all false and OpenSCManagerW's error remains the last
    // error.
    SC_HANDLE manager = OpenSCManagerW(nullptr, L"ServicesActive", SC_MANAGER_CONNECT);
    if (manager == nullptr)
        return false;
    record->manager_available = true;
    service = OpenServiceW(manager, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG);
    if (service == nullptr) {
        // A missing service is an answer, not a failure: the query succeeds with installed false.
        ok = GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST;
        goto done;
    }
    record->installed = true;
    // A status failure leaves installed true but fails the query with that call's error.
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE *>(&status),
                              sizeof status, &needed))
        goto done;
    snprintf(record->state, sizeof record->state, "%s", state_name(status.dwCurrentState));
    record->running = status.dwCurrentState == SERVICE_RUNNING;

    // The first call only learns the size; malloc gets at least one byte, so a zero size never
    // becomes a zero-byte request.
    QueryServiceConfigW(service, nullptr, 0, &needed);
    config = static_cast<QUERY_SERVICE_CONFIGW *>(malloc(needed > 0 ? needed : 1));
    if (config == nullptr || !QueryServiceConfigW(service, config, needed, &needed))
        goto done;
    snprintf(record->start_type, sizeof record->start_type, "%s",
             start_type_name(config->dwStartType));
    record->start_automatic = config->dwStartType == SERVICE_AUTO_START;

    // From here on, a failure to read the recovery actions does not fail the query; its code goes
    // into recovery_error instead.
    record->has_recovery = true;
    needed = 0;
    QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &needed);
    actions = static_cast<SERVICE_FAILURE_ACTIONSW *>(malloc(needed > 0 ? needed : 1));
    if (actions != nullptr &&
        QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS,
                             reinterpret_cast<BYTE *>(actions), needed, &needed)) {
        record->recovery_known = true;
        // recovery_set needs only one restart action among them, in any position.
        for (DWORD i = 0; i < actions->cActions; i++) {
            if (actions->lpsaActions[i].Type == SC_ACTION_RESTART)
                record->recovery_set = true;
        }
    } else {
        record->recovery_error = GetLastError();
    }
    ok = true;
done:
    // The code is taken before the cleanup calls, which may set the last error; success leaves it
    // at 0.
    DWORD code = ok ? 0 : GetLastError();
    free(actions);
    free(config);
    if (service != nullptr)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    SetLastError(code);
    return ok;
}
