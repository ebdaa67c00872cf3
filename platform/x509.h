// What a person reads of X.509 certificates: names and validity. Linux reads
// them with mbedTLS, Windows with CryptoAPI, so that the Windows product links
// no TLS library of its own. Pure functions, any thread, nothing to free.
#pragma once
#include <cstddef>
#include <cstdint>

struct x509_time {
    int year, month, day, hour, minute, second; // UTC
};

struct x509_fields {
    char subject[512]; // "CN=..., O=...": the name's parts, comma-separated
    char issuer[512];
    x509_time not_before;
    x509_time not_after;
};

// Every certificate in data: PEM text with one or more "CERTIFICATE" blocks, or
// one DER certificate. Fills up to cap entries of out (out may be null to only
// count) and returns how many certificates were read; one that cannot be
// parsed is left out.
size_t x509_read(const uint8_t *data, size_t length, x509_fields *out, size_t cap);
