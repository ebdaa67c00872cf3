// The way to the server as a request would take it, without a request: name
// resolution, the TCP connection and the TLS handshake (verified against the CA
// folder only, with the service's proxy choice), then the connection is
// closed. For the diagnostics; reports nothing. Any thread; libcurl's global
// set-up must have been done (link_global_init).
#pragma once
#include "token/certificate_details.h"

#include <cstddef>
#include <cstdint>

// The first step that did not complete.
enum probe_step {
    PROBE_DONE,    // every step completed
    PROBE_SETUP,   // libcurl could not be set up, or the URL has no host
    PROBE_PROXY,   // the proxy could not be resolved, reached or would not tunnel
    PROBE_RESOLVE, // the server's name does not resolve
    PROBE_CONNECT, // no TCP connection
    PROBE_TLS,     // the handshake failed or the certificate was not trusted
};

struct server_probe {
    // The proxy that applies (a script's answer may list several, separated by
    // ';'; the probe takes the first), a password shown as "***"; empty for none.
    char proxy[1024];
    // Where it came from (link/proxy_choice.h): "ProxyURL", "-" (switched off),
    // "PAC", "WinHTTP", "WPAD", the environment variable, or empty for none.
    char proxy_source[32];
    char script_url[1024]; // ProxyURL is "pac:<URL>": the URL, shown as proxy is
    bool script_refused;   // this platform runs no proxy scripts
    uint32_t script_error; // the script could not be fetched or run (0: it ran or none)
    char host[256];        // the server's host name
    char address[64];      // the address connected to (the proxy's when there is one)
    long port;
    probe_step failed_step;
    int curl_code;                         // libcurl's code (0: none)
    char error[512];                       // libcurl's text and detail
    double resolve_ms, connect_ms, tls_ms; // the time of each step on its own
    bool have_certificate;                 // the server certificate could be read
    certificate_details certificate;
};

// proxy as it may be shown: a password in it ("http://user:secret@host")
// becomes "***". out is always terminated.
void proxy_for_display(const char *proxy, char *out, size_t cap);

// Whether libcurl's TLS library finds the CA folder's certificates by their
// hashed names (OpenSSL's "openssl rehash" links) rather than reading every file.
bool ca_folder_needs_hashed_names(void);

// base_url as BaseURL gives it, proxy as ProxyURL gives it (already read).
void probe_server(const char *ca_path, const char *base_url, const char *proxy, server_probe *out);

// What came instead of a server certificate that chains to the CA folder.
struct untrusted_server {
    bool have_certificate; // the certificate that arrived could be read
    certificate_details certificate;
    size_t ca_certificates; // certificates in the CA folder
    char host[256];         // the server's host, which a TLS-inspecting proxy must let pass
};

// Whether a request's failure with libcurl's code is one of certificate
// verification (the chain or the name), which server_chain_fails tells apart.
bool is_verification_failure(int curl_code);

// Connects to base_url again, with the service's trust and proxy choice but
// without the name check, to tell a certificate that does not chain to the CA
// folder from one whose name alone does not match. False when the chain is
// fine (or the connection failed otherwise).
bool server_chain_fails(const char *ca_path, const char *base_url, const char *proxy);

// What arrived instead: a connection that checks nothing and sends nothing
// reads the certificate; the CA folder's certificates are counted.
void read_untrusted_server(const char *ca_path, const char *base_url, const char *proxy,
                           untrusted_server *out);
