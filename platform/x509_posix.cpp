#include "platform/x509.h"
#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>
#include <mbedtls/x509_crt.h>

static x509_time time_of(const mbedtls_x509_time &t)
{
    return {t.year, t.mon, t.day, t.hour, t.min, t.sec};
}

size_t x509_read(const uint8_t *data, size_t length, x509_fields *out, size_t cap)
{
    // mbedTLS takes PEM only with its terminating zero counted.
    uint8_t *copy = static_cast<uint8_t *>(vav_malloc(length + 1));
    if (copy == nullptr)
        return 0;
    memcpy(copy, data, length);
    copy[length] = 0;
    bool pem = memmem(copy, length, "-----BEGIN ", 11) != nullptr;
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    size_t n = 0;
    // A positive result counts certificates that failed beside good ones.
    if (mbedtls_x509_crt_parse(&chain, copy, pem ? length + 1 : length) >= 0) {
        for (const mbedtls_x509_crt *crt = &chain; crt != nullptr && crt->raw.len > 0;
             crt = crt->next, n++) {
            if (out == nullptr || n >= cap)
                continue;
            x509_fields *f = &out[n];
            if (mbedtls_x509_dn_gets(f->subject, sizeof f->subject, &crt->subject) < 0)
                f->subject[0] = '\0';
            if (mbedtls_x509_dn_gets(f->issuer, sizeof f->issuer, &crt->issuer) < 0)
                f->issuer[0] = '\0';
            f->not_before = time_of(crt->valid_from);
            f->not_after = time_of(crt->valid_to);
        }
    }
    mbedtls_x509_crt_free(&chain);
    free(copy);
    return n;
}
