/*
 * Turns certificates parsed by x509_read into the details a person reads: subject and issuer
 * copied as text, and the validity times both formatted as UTC text and converted to seconds. The
 * DER, PEM and file entry points all go through read_all, which parses at most 8 certificates into
 * a stack array and fills out in file order. The file path reads the bytes into a heap buffer and
 * frees it once the details are copied out.
 */
#include "token/certificate_details.h"

#include <cstdio>
#include <cstring>
#include "platform/calendar.h"
#include "platform/files.h"
#include "platform/x509.h"
#include <cstdlib>

static int64_t to_epoch(const x509_time &t)
{
    // Day count times 86400, plus the time of day in seconds.
    return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) *
               86400 +
           t.hour * 3600 + t.minute * 60 + t.second;
}

static void format_time(const x509_time &t, char *buf, size_t cap)
{
    snprintf(buf, cap, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
             t.second);
}

static void fill(const x509_fields &fields, certificate_details *out)
{
    memcpy(out->subject, fields.subject, sizeof out->subject);
    memcpy(out->issuer, fields.issuer, sizeof out->issuer);
    format_time(fields.not_before, out->not_before, sizeof out->not_before);
    format_time(fields.not_after, out->not_after, sizeof out->not_after);
    out->not_before_epoch = to_epoch(fields.not_before);
    out->not_after_epoch = to_epoch(fields.not_after);
}

// Reads up to cap certificates of data into out; returns how many.
static size_t read_all(const uint8_t *data, size_t length, certificate_details *out, size_t cap)
{
    x509_fields fields[8];
    size_t n = 0;
    // Only the first certificates a person gets to see are kept.
    size_t found = x509_read(data, length, fields, cap < 8 ? cap : 8);
    // Bounded again by cap and 8, so a larger count from x509_read still cannot overrun fields or
    // out.
    for (; n < found && n < cap && n < 8; n++)
        fill(fields[n], &out[n]);
    return n;
}

bool certificate_details_from_der(const uint8_t *der, size_t length, certificate_details *out)
{
    // With cap 1 only the first certificate is parsed; the call succeeds only when exactly one is
    // filled.
    return read_all(der, length, out, 1) == 1;
}

bool certificate_pem_details(const char *pem, certificate_details *out)
{
    // strlen needs pem to be zero-terminated; the terminator itself is not passed to the parser.
    return read_all(reinterpret_cast<const uint8_t *>(pem), strlen(pem), out, 1) == 1;
}

size_t certificate_details_from_file(const char *path, certificate_details *out, size_t cap)
{
    unsigned char *data = nullptr;
    size_t size = 0;
    if (read_small_file(path, CERTIFICATE_FILE_LIMIT, &data, &size) != 0)
        return 0;
    size_t n = read_all(data, size, out, cap);
    // fill has already copied everything out of data, so it can be freed here.
    free(data);
    return n;
}

int64_t days_until(int64_t epoch, int64_t now)
{
    int64_t seconds = epoch - now;
    // Rounds toward minus infinity: 90000 s gives 1, -1 s gives -((1+86399)/86400) = -1, -86400
    // gives -1 and -86401 gives -2.
    return seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
}
