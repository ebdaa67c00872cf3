// Heap allocation with a fault-injection hook for tests.
// Every allocation of the product goes through these, so tests can fail any one
// of them. Blocks are released with plain free(); the semantics are those of
// malloc, calloc, realloc and strdup (a failed vav_realloc leaves the old block
// allocated and owned by the caller). Any thread may call them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

void *vav_malloc(size_t size);
void *vav_calloc(size_t count, size_t size);
void *vav_realloc(void *block, size_t size);
char *vav_strdup(const char *text);

// Constructs a T in a vav_malloc block; null when the allocation fails. The
// caller owns it and releases it with vav_delete.
template <typename T, typename... Args> T *vav_new(Args &&...args)
{
    void *block = vav_malloc(sizeof(T));
    if (block == nullptr)
        return nullptr;
    return new (block) T{std::forward<Args>(args)...};
}

template <typename T> void vav_delete(T *object)
{
    if (object == nullptr)
        return;
    object->~T();
    free(object);
}

// Test hook, process-wide and thread-safe: the next `successes` calls of
// vav_malloc / vav_realloc succeed and every later one fails (returns null
// with errno ENOMEM) until alloc_fail_never(). alloc_fail_after(0) makes the
// very next call fail.
void alloc_fail_after(int64_t successes);
void alloc_fail_never(void);
// Test hook: the next `successes` calls succeed, the one after fails, and every
// later one succeeds again (one failure, so that its report can still be made).
void alloc_fail_only(int64_t successes);

// Test hook: how many calls have gone through the functions above since the
// process started (failed ones included), for drivers that fail each in turn.
int64_t alloc_calls(void);
