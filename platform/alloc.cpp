/*
 * Routes malloc, calloc, realloc and strdup through one process-wide fault injector built on
 * relaxed atomics. g_allowed counts the successes left, and g_once says whether injection turns
 * off after its first failure. The alloc_fail_* functions set both, and alloc_calls reads g_calls.
 */
#include "platform/alloc.h"
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// Allocations still allowed before the injected failures start; -1 when off.
static std::atomic<int64_t> g_allowed{-1};
// Whether the hook turns itself off after its first failure.
static std::atomic<bool> g_once{false};
static std::atomic<int64_t> g_calls{0};

static bool injected_failure(void)
{
    g_calls.fetch_add(1, std::memory_order_relaxed);
    int64_t left = g_allowed.load(std::memory_order_relaxed);
    // Takes one success only while the count is positive, and a failed exchange reloads left. For
    // example, with left at 2 the first two calls succeed and the third sees 0 and fails.
    while (left > 0) {
        if (g_allowed.compare_exchange_weak(left, left - 1, std::memory_order_relaxed))
            return false;
    }
    // At zero the call fails with ENOMEM. In once mode the count is reset to -1, which turns
    // injection off.
    if (left == 0) {
        if (g_once.load(std::memory_order_relaxed))
            g_allowed.compare_exchange_strong(left, -1, std::memory_order_relaxed);
        errno = ENOMEM;
        return true;
    }
    // A negative count means injection is off.
    return false;
}

void *vav_malloc(size_t size)
{
    if (injected_failure())
        return nullptr;
    return malloc(size);
}

void *vav_calloc(size_t count, size_t size)
{
    if (injected_failure())
        return nullptr;
    return calloc(count, size);
}

void *vav_realloc(void *block, size_t size)
{
    if (injected_failure())
        return nullptr;
    return realloc(block, size);
}

char *vav_strdup(const char *text)
{
    // Counts as a single call, made through vav_malloc.
    size_t size = strlen(text) + 1;
    char *copy = static_cast<char *>(vav_malloc(size));
    if (copy != nullptr)
        memcpy(copy, text, size);
    return copy;
}

void alloc_fail_after(int64_t successes)
{
    g_once.store(false, std::memory_order_relaxed);
    // Any negative argument becomes -1, which turns injection off.
    g_allowed.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

void alloc_fail_only(int64_t successes)
{
    g_once.store(true, std::memory_order_relaxed);
    g_allowed.store(successes < 0 ? -1 : successes, std::memory_order_relaxed);
}

void alloc_fail_never(void)
{
    g_allowed.store(-1, std::memory_order_relaxed);
}

int64_t alloc_calls(void)
{
    return g_calls.load(std::memory_order_relaxed);
}
