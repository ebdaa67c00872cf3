#include "platform/machine_proxy.h"

// Linux has no machine-wide proxy setting beside the environment variables,
// which libcurl reads itself, and runs no proxy scripts.
bool machine_proxy_for(const char *, char *proxy, size_t cap)
{
    if (cap > 0)
        proxy[0] = '\0';
    return false;
}

bool proxy_scripts_supported(void)
{
    return false;
}

void proxy_script_for(const char *, const char *, proxy_script_answer *out)
{
    *out = {};
}
