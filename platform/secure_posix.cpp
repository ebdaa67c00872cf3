#include "platform/secure.h"

#include <string.h>

void secure_zero(void *p, size_t count)
{
    if (p != nullptr && count > 0)
        explicit_bzero(p, count);
}
