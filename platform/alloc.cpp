#include "platform/alloc.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>

// Allocations still allowed before the injected failures start; -1 when off.
static std::atomic<int64_t> g_allowed{-1};

static bool injected_failure(void)
{
    int64_t left = g_allowed.load(std::memory_order_relaxed);
    while (left > 0) {
        if (g_allowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return false;
    }
    if (left == 0) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

void *vav_malloc(size_t size)
{
    if (injected_failure())
        return nullptr;
    return malloc(size);
}

void *vav_realloc(void *block, size_t size)
{
    if (injected_failure())
        return nullptr;
    return realloc(block, size);
}

void alloc_fail_after(int64_t successes)
{
    g_allowed.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

void alloc_fail_never(void)
{
    g_allowed.store(-1, std::memory_order_relaxed);
}
