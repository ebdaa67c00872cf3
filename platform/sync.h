// Threads, events and waiting for any of several of them.
// A handle is either an event (manual- or auto-reset) or a thread, which is
// signalled once its procedure has returned. Windows: the kernel's own objects.
#pragma once
#include <cstdint>

typedef struct os_handle os_handle;

constexpr uint32_t WAIT_NO_LIMIT = 0xFFFFFFFFu;
constexpr uint32_t WAIT_RESULT_TIMEOUT = 0x00000102u;
constexpr uint32_t WAIT_RESULT_FAILED = 0xFFFFFFFFu;

// Returns null with the last OS error set on failure. The caller closes it.
os_handle *event_create(bool manual_reset, bool initially_set);
bool event_set(os_handle *event);
bool event_reset(os_handle *event);

// Starts proc(arg) at once on a new thread; the thread is never joined. Returns
// null with the last OS error set on failure. The caller closes the handle,
// which does not stop the thread.
os_handle *thread_start(uint32_t (*proc)(void *), void *arg);

void handle_close(os_handle *handle);

// Waits until one of handles[0..count) is signalled and returns its index (the
// lowest one when several are); an auto-reset event is consumed. Returns
// WAIT_RESULT_TIMEOUT or WAIT_RESULT_FAILED (last OS error set) otherwise.
uint32_t wait_any(os_handle *const *handles, uint32_t count, uint32_t timeout_ms);
inline uint32_t wait_one(os_handle *handle, uint32_t timeout_ms)
{
    return wait_any(&handle, 1, timeout_ms);
}

void sleep_ms(uint32_t ms);
