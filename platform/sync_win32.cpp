// Events and threads are the kernel's own objects; os_handle is a HANDLE.
#include "platform/sync.h"
#include "platform/alloc.h"

#include <windows.h>

static HANDLE to_win(os_handle *handle)
{
    return reinterpret_cast<HANDLE>(handle);
}

os_handle *event_create(bool manual_reset, bool initially_set)
{
    return reinterpret_cast<os_handle *>(
        CreateEventW(nullptr, manual_reset, initially_set, nullptr));
}

bool event_set(os_handle *event)
{
    return SetEvent(to_win(event)) != 0;
}

bool event_reset(os_handle *event)
{
    return ResetEvent(to_win(event)) != 0;
}

struct thread_start_args {
    uint32_t (*proc)(void *);
    void *arg;
};

static DWORD WINAPI thread_trampoline(LPVOID param)
{
    thread_start_args start = *static_cast<thread_start_args *>(param);
    vav_delete(static_cast<thread_start_args *>(param));
    return start.proc(start.arg);
}

os_handle *thread_start(uint32_t (*proc)(void *), void *arg)
{
    thread_start_args *start = vav_new<thread_start_args>(proc, arg);
    if (start == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE thread = CreateThread(nullptr, 0, thread_trampoline, start, 0, nullptr);
    if (thread == nullptr)
        vav_delete(start); // the thread never ran, so it cannot have taken it
    return reinterpret_cast<os_handle *>(thread);
}

void handle_close(os_handle *handle)
{
    if (handle != nullptr)
        CloseHandle(to_win(handle));
}

uint32_t wait_any(os_handle *const *handles, uint32_t count, uint32_t timeout_ms)
{
    HANDLE native[MAXIMUM_WAIT_OBJECTS];
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_RESULT_FAILED;
    }
    for (uint32_t i = 0; i < count; i++)
        native[i] = to_win(handles[i]);
    DWORD result = WaitForMultipleObjects(count, native, FALSE, timeout_ms);
    if (result == WAIT_FAILED)
        return WAIT_RESULT_FAILED;
    if (result == WAIT_TIMEOUT)
        return WAIT_RESULT_TIMEOUT;
    return result - WAIT_OBJECT_0;
}

void sleep_ms(uint32_t ms)
{
    Sleep(ms);
}
