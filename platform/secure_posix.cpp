#include "platform/secure.h"

#include <string.h>
#include <sys/prctl.h>

void secure_zero(void *p, size_t count)
{
    if (p != nullptr && count > 0)
        explicit_bzero(p, count);
}

void secure_process_no_dumps(void)
{
    // Cannot fail for the calling process with these arguments.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}
