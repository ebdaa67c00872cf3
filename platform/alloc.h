// Heap allocation with a fault-injection hook for tests.
// Product code calls vav_malloc / vav_realloc wherever a failed allocation has
// a path of its own, so tests can drive that path. Blocks are released with
// plain free(); the semantics are those of malloc and realloc (a failed
// vav_realloc leaves the old block allocated and owned by the caller).
#pragma once
#include <cstddef>
#include <cstdint>

void *vav_malloc(size_t size);
void *vav_realloc(void *block, size_t size);

// Test hook, process-wide and thread-safe: the next `successes` calls of
// vav_malloc / vav_realloc succeed and every later one fails (returns null
// with errno ENOMEM) until alloc_fail_never(). alloc_fail_after(0) makes the
// very next call fail.
void alloc_fail_after(int64_t successes);
void alloc_fail_never(void);
