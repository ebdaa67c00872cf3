// Events and threads over one process-wide mutex and condition variable: there
// are only a handful of handles, and one lock keeps wait_any simple and exact.
#include "platform/sync.h"
#include "platform/alloc.h"
#include "platform/os_error.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

struct os_handle {
    bool manual_reset;
    bool signalled;
    int references; // a thread's handle is shared by its owner and the thread
};

// Never destroyed: a detached thread whose owner closed its handle may still
// signal it while the process runs its exit handlers.
struct sync_state {
    std::mutex lock;
    std::condition_variable changed;
};
static sync_state &shared()
{
    alignas(sync_state) static unsigned char storage[sizeof(sync_state)];
    static sync_state *state = new (storage) sync_state;
    return *state;
}

static void release(os_handle *handle)
{
    if (--handle->references == 0)
        vav_delete(handle);
}

os_handle *event_create(bool manual_reset, bool initially_set)
{
    os_handle *event = vav_new<os_handle>(manual_reset, initially_set, 1);
    if (event == nullptr)
        os_set_last_error(ENOMEM);
    return event;
}

bool event_set(os_handle *event)
{
    std::lock_guard<std::mutex> hold(shared().lock);
    event->signalled = true;
    shared().changed.notify_all();
    return true;
}

bool event_reset(os_handle *event)
{
    std::lock_guard<std::mutex> hold(shared().lock);
    event->signalled = false;
    return true;
}

os_handle *thread_start(uint32_t (*proc)(void *), void *arg)
{
    os_handle *thread = vav_new<os_handle>(true, false, 2);
    if (thread == nullptr) {
        os_set_last_error(ENOMEM);
        return nullptr;
    }
    try {
        std::thread([thread, proc, arg] {
            proc(arg);
            std::lock_guard<std::mutex> hold(shared().lock);
            thread->signalled = true;
            shared().changed.notify_all();
            release(thread);
        }).detach();
    } catch (const std::system_error &e) {
        vav_delete(thread);
        os_set_last_error(static_cast<uint32_t>(e.code().value()));
        return nullptr;
    }
    return thread;
}

void handle_close(os_handle *handle)
{
    if (handle == nullptr)
        return;
    std::lock_guard<std::mutex> hold(shared().lock);
    release(handle);
}

// Takes the first signalled handle, consuming an auto-reset event; -1 if none.
static int take_signalled(os_handle *const *handles, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        if (handles[i]->signalled) {
            if (!handles[i]->manual_reset)
                handles[i]->signalled = false;
            return static_cast<int>(i);
        }
    }
    return -1;
}

uint32_t wait_any(os_handle *const *handles, uint32_t count, uint32_t timeout_ms)
{
    if (count == 0) {
        os_set_last_error(EINVAL);
        return WAIT_RESULT_FAILED;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    std::unique_lock<std::mutex> hold(shared().lock);
    for (;;) {
        int index = take_signalled(handles, count);
        if (index >= 0)
            return static_cast<uint32_t>(index);
        if (timeout_ms == WAIT_NO_LIMIT)
            shared().changed.wait(hold);
        else if (shared().changed.wait_until(hold, deadline) == std::cv_status::timeout) {
            index = take_signalled(handles, count);
            return index >= 0 ? static_cast<uint32_t>(index) : WAIT_RESULT_TIMEOUT;
        }
    }
}

void sleep_ms(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}
