// The proxy a request to the server takes and where it came from: one choice
// for the requests and the diagnostics. Any thread; reports nothing.
#pragma once
#include <cstddef>
#include <cstdint>

// In the order they are looked at.
enum proxy_source {
    PROXY_NONE,        // no proxy anywhere: a direct connection
    PROXY_OFF,         // ProxyURL is "-"
    PROXY_SETTING,     // ProxyURL names the proxy
    PROXY_PAC,         // ProxyURL is "pac:<URL>" and the script named proxies
    PROXY_WINHTTP,     // the machine's WinHTTP proxy (Windows, ProxyURL empty)
    PROXY_WPAD,        // the script that auto-detection found (Windows, ProxyURL empty)
    PROXY_ENVIRONMENT, // a proxy variable, which libcurl reads itself
};

struct proxy_choice {
    proxy_source source;
    // PROXY_SETTING: ProxyURL's value (it may hold a password: show it through
    // proxy_for_display); PROXY_WINHTTP: "host:port"; PROXY_PAC, PROXY_WPAD:
    // the script's list ("a:8080;b:8080"); PROXY_ENVIRONMENT: the variable's
    // value; empty otherwise.
    char proxies[1024];
    char variable[16]; // PROXY_ENVIRONMENT: the variable's name
    // ProxyURL is "pac:<URL>": the script's URL (also when it gave nothing or
    // is refused), and what came of it.
    char script_url[1024];
    bool script_refused;   // this platform runs no scripts: the environment decides
    uint32_t script_error; // the script could not be fetched or run (0: it ran)
    bool script_fresh;     // the script ran for this choice rather than coming from the cache
};

// The choice for a request to url under the ProxyURL value proxy_url.
void choose_proxy(const char *proxy_url, const char *url, proxy_choice *out);

// The source as /diagnose and the events name it: "ProxyURL", "-", "WinHTTP",
// "WPAD", "PAC", the variable's name, or "" for none.
const char *proxy_source_name(const proxy_choice *choice);

// Whether a ProxyURL value names a proxy script ("pac:<URL>").
bool is_proxy_script(const char *proxy_url);
