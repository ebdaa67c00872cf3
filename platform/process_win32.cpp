/*
 * Windows form of process_exit, passing the full 32-bit code to ExitProcess.
 */
#include "platform/process.h"

#include <windows.h>

void process_exit(uint32_t code)
{
    ExitProcess(code);
}
