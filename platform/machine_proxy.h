// The proxy the machine is set up with, for a service that has no proxy
// environment: on Windows the WinHTTP proxy ("netsh winhttp set proxy"), with
// its bypass list; on Linux none (the service keeps libcurl's environment
// variables). Any thread; nothing to free.
#pragma once
#include <cstddef>

// The proxy ("host:port") that the machine's settings give for an https
// request to host, written to proxy (cap bytes); false when there is none or
// the host is on the bypass list (a direct connection).
bool machine_proxy_for(const char *host, char *proxy, size_t cap);

// Pieces of the WinHTTP settings, on every platform for the tests.
// The entry of a WinHTTP proxy list for https: "https=" first, then one
// without a scheme; false when the list has neither.
bool proxy_list_https_entry(const char *list, char *proxy, size_t cap);
// Whether host is on a WinHTTP bypass list ("<local>;*.example;10.*",
// separated by ';' or blanks; '*' matches any run of characters, case is
// ignored; "<local>" is every name without a dot).
bool proxy_bypassed(const char *bypass_list, const char *host);
