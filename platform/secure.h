// Wiping secrets (PINs) from memory in a way the compiler may not drop as a
// dead store. Windows: SecureZeroMemory. Linux: explicit_bzero.
#pragma once
#include <cstddef>

// Sets count bytes at p to zero; p may be null when count is 0.
void secure_zero(void *p, size_t count);

// Keeps the process's memory, which holds PINs while a command runs, out of
// core dumps and away from other processes of its user. Linux: not dumpable
// (no core file, no ptrace by the same user, /proc/<pid> owned by root).
// Windows: nothing; Windows Error Reporting's dumps are the system's setting
// (see the README). Call once at start, before any thread.
void secure_process_no_dumps(void);
