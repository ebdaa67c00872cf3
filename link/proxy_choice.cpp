/*
 * Chooses the proxy for a request to a URL and records where that choice came from. A ProxyURL of
 * "-" turns proxies off. A "pac:<URL>" value runs that script, or falls back to the environment
 * where scripts are unsupported. Any other non-empty value is used as it stands. With ProxyURL
 * empty, the machine's proxy for the URL's host comes first, then an auto-detected script, then
 * the environment variables. Each call rebuilds proxy_choice from nothing, and proxy_source_name
 * turns its source into the name the diagnostics show.
 */
#include "link/proxy_choice.h"
#include "link/link_internal.h"
#include "platform/machine_proxy.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

bool is_proxy_script(const char *proxy_url)
{
    // The match is case-sensitive, so a value starting "PAC:" is taken as a plain proxy URL.
    return strncmp(proxy_url, "pac:", 4) == 0;
}

// The proxy libcurl takes for an https URL when it is left to choose: the first
// of these variables that is set (libcurl also honours no_proxy).
static void proxy_from_environment(proxy_choice *out)
{
    const char *names[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    for (const char *name : names) {
        const char *value = getenv(name);
        if (value != nullptr && value[0] != '\0') {
            out->source = PROXY_ENVIRONMENT;
            // A value longer than the buffer is cut short by snprintf. Every one of the four names
            // fits in variable.
            snprintf(out->proxies, sizeof out->proxies, "%s", value);
            snprintf(out->variable, sizeof out->variable, "%s", name);
            return;
        }
    }
}

// A null pac_url means auto-detection. Its error and freshness are then left at zero, so they
// describe only an explicit script.
static bool take_script(const char *pac_url, const char *url, proxy_choice *out)
{
    proxy_script_answer answer;
    proxy_script_for(pac_url, url, &answer);
    if (pac_url != nullptr) {
        out->script_error = answer.error;
        out->script_fresh = answer.fresh;
    }
    if (!answer.found)
        return false;
    snprintf(out->proxies, sizeof out->proxies, "%s", answer.list);
    return true;
}

void choose_proxy(const char *proxy_url, const char *url, proxy_choice *out)
{
    *out = {};
    out->source = PROXY_NONE;
    // "-" is checked before the script prefix, so it always means no proxy.
    if (strcmp(proxy_url, "-") == 0) {
        out->source = PROXY_OFF;
        return;
    }
    if (is_proxy_script(proxy_url)) {
        snprintf(out->script_url, sizeof out->script_url, "%s", proxy_url + 4);
        if (!proxy_scripts_supported()) {
            out->script_refused = true;
            proxy_from_environment(out);
        } else if (take_script(out->script_url, url, out)) {
            out->source = PROXY_PAC;
        }
        // A script that gave nothing (or DIRECT) means a direct connection.
        return;
    }
    if (proxy_url[0] != '\0') {
        out->source = PROXY_SETTING;
        snprintf(out->proxies, sizeof out->proxies, "%s", proxy_url);
        return;
    }
    // url_host cuts a longer host to 255 characters.
    char host[256];
    url_host(url, host, sizeof host);
    if (machine_proxy_for(host, out->proxies, sizeof out->proxies)) {
        out->source = PROXY_WINHTTP;
        return;
    }
    // Where scripts are unsupported, auto-detection is skipped and the environment decides.
    if (proxy_scripts_supported() && take_script(nullptr, url, out)) {
        out->source = PROXY_WPAD;
        return;
    }
    proxy_from_environment(out);
}

const char *proxy_source_name(const proxy_choice *choice)
{
    switch (choice->source) {
    case PROXY_OFF:
        return "-";
    case PROXY_SETTING:
        return "ProxyURL";
    case PROXY_PAC:
        return "PAC";
    case PROXY_WINHTTP:
        return "WinHTTP";
    case PROXY_WPAD:
        return "WPAD";
    case PROXY_ENVIRONMENT:
        // The variable's own name, such as "https_proxy", stands for the source.
        return choice->variable;
    case PROXY_NONE:
        break;
    }
    // PROXY_NONE, and any value not listed above, gives the empty name.
    return "";
}
