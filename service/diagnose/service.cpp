// The service as the service manager knows it.
#include "platform/service_query.h"
#include "service/diagnose/checks.h"
#include "service/service.h"

namespace diagnose
{

void check_service(report *r)
{
    service_query_record record;
    if (!service_query(SERVICE_NAME, &record) && !record.manager_available) {
        add(r, T_SEC_SERVICE, STATUS_WARN, tr(T_SERVICE_MANAGER), T_DO_MANAGER, "%s",
            tr(T_NOT_AVAILABLE));
        return;
    }
    if (!record.installed) {
        add(r, T_SEC_SERVICE, STATUS_FAIL, tr(T_SERVICE_INSTALLED), T_DO_INSTALL, "%s", tr(T_NO));
        return;
    }
    add(r, T_SEC_SERVICE, STATUS_OK, tr(T_SERVICE_INSTALLED), T_TITLE, "%s", tr(T_YES));
    add(r, T_SEC_SERVICE, record.running ? STATUS_OK : STATUS_FAIL, tr(T_SERVICE_STATE), T_DO_START,
        "%s", record.state[0] != '\0' ? record.state : "-");
    // Windows speaks of a start type, systemd of an enabled unit; recovery
    // actions are the service manager's on Windows, the unit's Restart= on Linux.
    add(r, T_SEC_SERVICE, record.start_automatic ? STATUS_OK : STATUS_WARN,
        tr(record.has_recovery ? T_START_TYPE : T_UNIT_ENABLED), T_DO_AUTOMATIC, "%s",
        record.start_type[0] != '\0' ? record.start_type : "-");
    if (record.recovery_known) {
        add(r, T_SEC_SERVICE, record.recovery_set ? STATUS_OK : STATUS_WARN, tr(T_RECOVERY),
            T_DO_RECOVERY, "%s", tr(record.recovery_set ? T_RECOVERY_SET : T_RECOVERY_NOT_SET));
    } else if (record.has_recovery) {
        char text[512];
        error_text(record.recovery_error, text, sizeof text);
        add(r, T_SEC_SERVICE, STATUS_WARN, tr(T_RECOVERY), T_DO_RECOVERY, "%s: %08X (%s)",
            tr(T_UNREADABLE), static_cast<unsigned>(record.recovery_error), text);
    }
}

} // namespace diagnose
