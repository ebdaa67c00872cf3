// What a person reads of an X.509 certificate: subject, issuer and validity.
// Read by platform/x509.h; pure functions, any thread, nothing to free.
#pragma once
#include <cstddef>
#include <cstdint>

struct certificate_details {
    char subject[512]; // "CN=..., O=...", the name's parts comma-separated
    char issuer[512];
    char not_before[24]; // "2026-12-13 02:00:00" (UTC)
    char not_after[24];
    int64_t not_before_epoch; // seconds since 1970 (UTC)
    int64_t not_after_epoch;
};

constexpr size_t CERTIFICATE_FILE_LIMIT = 1u << 20;

// One DER certificate. False when it cannot be parsed.
bool certificate_details_from_der(const uint8_t *der, size_t length, certificate_details *out);

// One PEM certificate (zero-terminated text).
bool certificate_pem_details(const char *pem, certificate_details *out);

// Every certificate of a PEM or DER file, in file order, up to cap (at most 8)
// of them; a file over CERTIFICATE_FILE_LIMIT bytes is not read.
// Returns the number found (0: none, or the file cannot be read or parsed).
size_t certificate_details_from_file(const char *path, certificate_details *out, size_t cap);

// Whole days from now until epoch, rounded down (negative when past).
int64_t days_until(int64_t epoch, int64_t now);
