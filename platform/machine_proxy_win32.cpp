#include "platform/machine_proxy.h"
#include "platform/text.h"

#include <cstdlib>
#include <windows.h>
#include <winhttp.h>

bool machine_proxy_for(const char *host, char *proxy, size_t cap)
{
    if (cap > 0)
        proxy[0] = '\0';
    WINHTTP_PROXY_INFO info{};
    if (!WinHttpGetDefaultProxyConfiguration(&info))
        return false;
    bool found = false;
    if (info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr) {
        char list[1024];
        char bypass[2048];
        wide_to_utf8(info.lpszProxy, list, sizeof list);
        bypass[0] = '\0';
        if (info.lpszProxyBypass != nullptr)
            wide_to_utf8(info.lpszProxyBypass, bypass, sizeof bypass);
        found = !proxy_bypassed(bypass, host) && proxy_list_https_entry(list, proxy, cap);
    }
    if (info.lpszProxy != nullptr)
        GlobalFree(info.lpszProxy);
    if (info.lpszProxyBypass != nullptr)
        GlobalFree(info.lpszProxyBypass);
    return found;
}
