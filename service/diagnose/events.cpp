// Where the events go: the event log's source on Windows, standard error on
// Linux.
#include "events/report.h"
#include "platform/eventlog.h"
#include "service/diagnose/checks.h"

namespace diagnose
{

// Adds exactly one line. Not applicable is OK, with standard error. An unregistered source is
// WARN. A registered source whose message file is missing is FAIL, with "-" when no path is
// recorded.
void check_events(report *r)
{
    eventlog_source_record record;
    eventlog_source_query(EVENT_SOURCE_NAME, &record);
    if (!record.applicable)
        add(r, T_SEC_EVENTS, STATUS_OK, tr(T_EVENT_OUTPUT), T_TITLE, "%s", tr(T_STANDARD_ERROR));
    else if (!record.registered)
        add(r, T_SEC_EVENTS, STATUS_WARN, tr(T_EVENT_SOURCE), T_DO_SOURCE, "%s",
            tr(T_SOURCE_MISSING));
    else if (!record.file_exists)
        add(r, T_SEC_EVENTS, STATUS_FAIL, tr(T_EVENT_SOURCE), T_DO_SOURCE_FILE, "%s: %s",
            tr(T_SOURCE_FILE_MISSING), record.message_file[0] != '\0' ? record.message_file : "-");
    else
        add(r, T_SEC_EVENTS, STATUS_OK, tr(T_EVENT_SOURCE), T_TITLE, "%s %s",
            tr(T_SOURCE_REGISTERED), record.message_file);
}

} // namespace diagnose
