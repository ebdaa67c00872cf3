#include "platform/machine_proxy.h"

// Linux has no machine-wide proxy setting beside the environment variables,
// which libcurl reads itself.
bool machine_proxy_for(const char *, char *proxy, size_t cap)
{
    if (cap > 0)
        proxy[0] = '\0';
    return false;
}
