/*
 * Windows wiping uses SecureZeroMemory; dump limiting does nothing here.
 */
#include "platform/secure.h"

#include <windows.h>

void secure_zero(void *p, size_t count)
{
    if (p != nullptr && count > 0)
        SecureZeroMemory(p, count);
}

void secure_process_no_dumps(void) {}
