// TLS sessions shared by every request of the process, so that a new
// connection resumes an earlier session instead of making a full handshake:
// the server is spared its private-key operation. Only libcurl's TLS session
// cache is shared: connections belong to each kind of request's own handle
// (link/connection.h), which keeps to the generation it was made under, and
// cookies and DNS are not shared.
//
// Sessions are kept per trust: a request to another BaseURL, or after the CA
// directory changed, starts a fresh cache, so that a session verified under
// the old trust never resumes under the new one.
//
// Any thread may call; what is shared is locked inside.
#pragma once
#include <curl/curl.h>

struct tls_sessions;
struct tls_generation;

// Returns null after reporting 0xC0FF0126; requests then make full handshakes.
// The caller frees it with tls_sessions_free once no request runs.
tls_sessions *tls_sessions_create(void);
void tls_sessions_free(tls_sessions *sessions);

// Attaches the cache that belongs to base_url and the CA directory ca_path to
// curl. Returns the generation that curl now uses, which the caller hands to
// tls_sessions_release after curl_easy_cleanup; null when the request goes
// without a shared cache (sessions null, or no memory: reported).
tls_generation *tls_sessions_attach(tls_sessions *sessions, CURL *curl, const char *base_url,
                                    const char *ca_path);
void tls_sessions_release(tls_sessions *sessions, tls_generation *generation);

// The generation that belongs to base_url and ca_path, counted as in use until
// tls_sessions_release; null as for tls_sessions_attach. A kept connection
// compares it with its own: another generation means the trust has changed.
tls_generation *tls_sessions_take(tls_sessions *sessions, const char *base_url,
                                  const char *ca_path);
// The share to attach with CURLOPT_SHARE.
CURLSH *tls_generation_share(const tls_generation *generation);
