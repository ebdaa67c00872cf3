// The TLS settings of every connection to the server: the "ca" folder as the
// whole trust, TLS 1.2 or later, and revocation checked where the TLS library
// can (Schannel) without letting an unreachable revocation list stop the
// service. Any thread; nothing is shared between calls.
#pragma once
#include <cstddef>
#include <curl/curl.h>

// The certificates of the ca folder that count: those in its ".pem", ".crt" and
// ".cer" files (PEM or DER), joined into one PEM text. Hashed links and other
// files are left out.
struct ca_certificates {
    char *pem;    // malloc'ed, zero-terminated; owned by the record (ca_certificates_free)
    size_t size;  // bytes of pem without the zero
    size_t count; // certificates in it
};

// Reads the folder anew. Returns 0; the OS error of listing the folder, or 1
// when memory ran out (the record is then empty). A file that cannot be read
// is left out.
unsigned ca_certificates_read(const char *ca_path, ca_certificates *out);
void ca_certificates_free(ca_certificates *certificates);

// Whether libcurl's TLS library takes the trust as one PEM text
// (CURLOPT_CAINFO_BLOB: Schannel, which refuses a CA folder) rather than the
// folder itself (CURLOPT_CAPATH: OpenSSL, through the hashed names).
bool tls_trust_as_text(void);

// Whether the TLS library matches the server's certificate to DNS names only
// (Schannel: an IP address in the URL never matches).
bool tls_matches_dns_names_only(void);

// Sets the trust, the lowest TLS version and the revocation rule on curl.
// With Schannel the folder is read here (a changed folder counts at the next
// connection); an empty or unreadable folder gives an empty trust, which
// fails every handshake: Windows' own store is never used.
CURLcode set_tls_options(CURL *curl, const char *ca_path);
