#include "platform/process.h"

#include <cstdio>
#include <unistd.h>

void process_exit(uint32_t code)
{
    fflush(nullptr);
    // Only the low eight bits reach the parent: keep a failure from reading as
    // success when they happen to be zero.
    _exit(code != 0 && (code & 0xFF) == 0 ? 1 : static_cast<int>(code & 0xFF));
}
