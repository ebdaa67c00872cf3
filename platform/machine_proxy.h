// The proxy the machine is set up with, for a service that has no proxy
// environment: on Windows the WinHTTP proxy ("netsh winhttp set proxy"), with
// its bypass list, and proxy scripts (PAC) that WinHTTP runs: the one that WPAD
// auto-detection finds, or one named by its URL; on Linux none (the service
// keeps libcurl's environment variables). Any thread; nothing to free.
#pragma once
#include <cstddef>
#include <cstdint>

// The proxy ("host:port") that the machine's settings give for an https
// request to host, written to proxy (cap bytes); false when there is none or
// the host is on the bypass list (a direct connection).
bool machine_proxy_for(const char *host, char *proxy, size_t cap);

// Whether this platform runs proxy scripts (Windows: WinHTTP does).
bool proxy_scripts_supported(void);

// What a proxy script gave for a request.
struct proxy_script_answer {
    bool found;      // the script ran and named proxies; false: connect directly
    char list[1024]; // its answer as WinHTTP gives it ("a:8080;b:8080"); empty when not found
    uint32_t error;  // OS error code when no script could be found or run (0: none)
    bool fresh;      // the script ran for this call (false: the cached answer)
};

// The answer of a proxy script for a request to url: the script at pac_url,
// or with a null pac_url the one WPAD auto-detection (DHCP, then DNS) finds.
// Answers, a failure included, are kept for some minutes per script and URL.
// The search has short time-outs and runs on a thread of its own: the call
// that starts it waits a few seconds at most, and calls while it is still on
// its way do not wait (not found, error ERROR_WINHTTP_TIMEOUT), so that a
// network without WPAD costs little and only now and then. Elsewhere than
// Windows: never found.
void proxy_script_for(const char *pac_url, const char *url, proxy_script_answer *out);

// Pieces of the WinHTTP settings, on every platform for the tests.
// The entry of a WinHTTP proxy list for https: "https=" first, then one
// without a scheme; false when the list has neither.
bool proxy_list_https_entry(const char *list, char *proxy, size_t cap);
// Whether host is on a WinHTTP bypass list ("<local>;*.example;10.*",
// separated by ';' or blanks; '*' matches any run of characters, case is
// ignored; "<local>" is every name without a dot).
bool proxy_bypassed(const char *bypass_list, const char *host);

// The first proxy of a script's answer ("" for DIRECT or none); false when the
// answer has no entry.
bool proxy_list_first(const char *list, char *proxy, size_t cap);

// What one attempt through one proxy of a list came to.
enum proxy_attempt {
    PROXY_ATTEMPT_DONE,        // the request went (well or not): try no other
    PROXY_ATTEMPT_UNREACHABLE, // the proxy could not be reached: nothing was sent
};

// Tries the proxies of a script's answer ("a:8080;b:8080", or as a script
// writes it, "PROXY a:8080; PROXY b:8080; DIRECT") in order, the remembered
// one first, moving on only while a proxy cannot be reached. attempt gets
// "host:port", or "" for a direct connection (DIRECT). remembered (cap bytes)
// holds the entry that worked last time, "DIRECT" for a direct one, or is
// empty; it is set to the one that was reached, and emptied when none was.
// An answer without entries is one direct attempt. Returns the last attempt's
// result.
proxy_attempt proxy_list_try(const char *list, char *remembered, size_t cap,
                             proxy_attempt (*attempt)(const char *proxy, void *data), void *data);
