#include "token/certificate_details.h"

#include <cstdio>
#include <cstring>
#include <mbedtls/x509_crt.h>

// Days from 1970-01-01 to the date, proleptic Gregorian (Howard Hinnant's
// days_from_civil): no time-zone table needed.
static int64_t days_from_civil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

static int64_t to_epoch(const mbedtls_x509_time &t)
{
    return days_from_civil(t.year, static_cast<unsigned>(t.mon), static_cast<unsigned>(t.day)) *
               86400 +
           t.hour * 3600 + t.min * 60 + t.sec;
}

static void format_time(const mbedtls_x509_time &t, char *buf, size_t cap)
{
    snprintf(buf, cap, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.mon, t.day, t.hour, t.min, t.sec);
}

static void fill(const mbedtls_x509_crt *crt, certificate_details *out)
{
    if (mbedtls_x509_dn_gets(out->subject, sizeof out->subject, &crt->subject) < 0)
        out->subject[0] = '\0';
    if (mbedtls_x509_dn_gets(out->issuer, sizeof out->issuer, &crt->issuer) < 0)
        out->issuer[0] = '\0';
    format_time(crt->valid_from, out->not_before, sizeof out->not_before);
    format_time(crt->valid_to, out->not_after, sizeof out->not_after);
    out->not_before_epoch = to_epoch(crt->valid_from);
    out->not_after_epoch = to_epoch(crt->valid_to);
}

bool certificate_details_from_der(const uint8_t *der, size_t length, certificate_details *out)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    bool ok = mbedtls_x509_crt_parse_der(&crt, der, length) == 0;
    if (ok)
        fill(&crt, out);
    mbedtls_x509_crt_free(&crt);
    return ok;
}

bool certificate_pem_details(const char *pem, certificate_details *out)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    // mbedTLS takes PEM with its terminating zero counted.
    bool ok = mbedtls_x509_crt_parse(&crt, reinterpret_cast<const unsigned char *>(pem),
                                     strlen(pem) + 1) == 0;
    if (ok)
        fill(&crt, out);
    mbedtls_x509_crt_free(&crt);
    return ok;
}

size_t certificate_details_from_file(const char *path, certificate_details *out, size_t cap)
{
    mbedtls_x509_crt chain;
    mbedtls_x509_crt_init(&chain);
    // A positive result counts certificates that failed beside good ones; the
    // good ones are still listed.
    size_t n = 0;
    if (mbedtls_x509_crt_parse_file(&chain, path) >= 0) {
        for (const mbedtls_x509_crt *crt = &chain; crt != nullptr && crt->raw.len > 0 && n < cap;
             crt = crt->next)
            fill(crt, &out[n++]);
    }
    mbedtls_x509_crt_free(&chain);
    return n;
}

int64_t days_until(int64_t epoch, int64_t now)
{
    int64_t seconds = epoch - now;
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}
