// Windows: the event log of the local computer.
#include "platform/eventlog.h"

#include <windows.h>

eventlog_handle eventlog_open(const wchar_t *source_name, eventlog_render_proc)
{
    return reinterpret_cast<eventlog_handle>(RegisterEventSourceW(nullptr, source_name));
}

void eventlog_close(eventlog_handle source)
{
    DeregisterEventSource(reinterpret_cast<HANDLE>(source));
}

bool eventlog_write(eventlog_handle source, uint16_t type, uint16_t category, uint32_t message_id,
                    const wchar_t *const *strings, uint16_t count)
{
    return ReportEventW(reinterpret_cast<HANDLE>(source), type, category, message_id, nullptr,
                        count, 0, const_cast<LPCWSTR *>(strings), nullptr) != FALSE;
}
