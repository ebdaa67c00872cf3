// Ending the process. Any thread may call it.
#pragma once
#include <cstdint>

// Ends the process at once with code as its exit code (Linux: its low eight
// bits, and 1 when those are zero for a non-zero code).
[[noreturn]] void process_exit(uint32_t code);
