// Windows: the event log of the local computer and messages.dll.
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

message_module message_module_load(const wchar_t *path, eventlog_render_proc)
{
    return reinterpret_cast<message_module>(LoadLibraryW(path));
}

size_t message_module_format(message_module module, uint32_t message_id,
                             const wchar_t *const *strings, uint16_t count, wchar_t *buf,
                             size_t cap)
{
    DWORD_PTR arguments[99] = {};
    for (uint16_t i = 0; i < count && i < 99; i++)
        arguments[i] = reinterpret_cast<DWORD_PTR>(strings[i]);
    // Language 0: the system picks English or Dutch from the user's settings.
    return FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                          reinterpret_cast<LPCVOID>(module), message_id, 0, buf,
                          static_cast<DWORD>(cap), reinterpret_cast<va_list *>(arguments));
}
