// Wiping secrets (PINs) from memory in a way the compiler may not drop as a
// dead store. Windows: SecureZeroMemory. Linux: explicit_bzero.
#pragma once
#include <cstddef>

// Sets count bytes at p to zero; p may be null when count is 0.
void secure_zero(void *p, size_t count);
