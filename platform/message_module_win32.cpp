// Windows: messages.dll, read through FormatMessageW.
#include "platform/message_module.h"

#include <windows.h>

// On Windows the render procedure is unused. LoadLibraryW returns null on failure, which gives 0
// with its last error set.
message_module message_module_load(const wchar_t *path, eventlog_render_proc)
{
    return reinterpret_cast<message_module>(LoadLibraryW(path));
}

size_t message_module_format(message_module module, uint32_t message_id,
                             const wchar_t *const *strings, uint16_t count, wchar_t *buf,
                             size_t cap)
{
    // FormatMessageW's inserts run from %1 to %99. Any strings past 99 are left out, and unused
    // slots stay zero.
    DWORD_PTR arguments[99] = {};
    for (uint16_t i = 0; i < count && i < 99; i++)
        arguments[i] = reinterpret_cast<DWORD_PTR>(strings[i]);
    // Language 0: the system picks English or Dutch from the user's settings.
    return FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                          reinterpret_cast<LPCVOID>(module), message_id, 0, buf,
                          static_cast<DWORD>(cap), reinterpret_cast<va_list *>(arguments));
}
