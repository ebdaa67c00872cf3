// One copy of the service per machine: a lock that the service body takes
// before it starts anything and holds until the process ends. Windows: a named
// mutex in the Global\ namespace. Linux: flock on a file in the service's
// runtime folder ($RUNTIME_DIRECTORY under systemd, else /run/veskanvav).
// Called once, by the service host's thread; the lock is never released.
#pragma once
#include <cstddef>
#include <cstdint>

// What instance_lock_take returns when another process holds the lock.
constexpr uint32_t INSTANCE_LOCK_HELD = 0xFFFFFFFEu;

// Takes the lock. Returns 0 when this process holds it now, INSTANCE_LOCK_HELD
// when another process does, or the OS error code (also the last error) when
// it could not be told.
uint32_t instance_lock_take(void);

// The lock's name for people to read (the mutex's name or the file's path).
void instance_lock_name(char *buf, size_t cap);

// The folder of the running service's own files (Linux: the runtime folder;
// Windows: empty, its records live in the registry). Always terminated.
void runtime_folder(char *buf, size_t cap);
