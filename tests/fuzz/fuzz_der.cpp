// The DER walker and the key-usage search, on the bytes of a certificate
// object (a card can hold anything there). Must hold: every element found lies
// inside the bytes, with its end where its contents end; a key-usage mask has
// only the nine defined bits; and where OpenSSL also reads the certificate and
// finds exactly one keyUsage extension, both read the same bits.
#include "tests/fuzz/fuzz_check.h"
#include "token/certificate_search.h"
#include "token/der.h"

#include <cstdint>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

// Paths of the shapes the certificate search walks: into the outer sequence,
// down to the tbsCertificate's serial number, to the optional extensions.
static const uint8_t PATH_SEQUENCE[] = {0x30};
static const uint8_t PATH_SERIAL[] = {0x30, DER_DESCEND, 0x30, DER_DESCEND, 0xA0, 0x02};
static const uint8_t PATH_EXTENSIONS[] = {0x30, 0xFF, 0x30, 0xFF, 0xA0, 0x02, 0x30,
                                          0x30, 0x30, 0x30, 0x30, 0xFE, 0x81, 0xFE,
                                          0x82, 0xFE, 0xA3, 0xFF, 0x30};
static const uint8_t PATH_OPTIONAL_FIRST[] = {DER_OPTIONAL, 0x01, 0x04, DER_DESCEND, 0x03};

struct path {
    const uint8_t *tags;
    size_t length;
};

static void check_path(const uint8_t *data, size_t size, const path &p)
{
    const uint8_t *contents = nullptr;
    size_t contents_length = 0;
    uint32_t end = 0;
    if (!der_extract(data, size, p.tags, p.length, &contents, &contents_length, &end))
        return;
    FUZZ_CHECK(contents > data && contents < data + size);
    FUZZ_CHECK(contents_length > 0 && contents_length <= size);
    FUZZ_CHECK(end <= size);
    FUZZ_CHECK(contents + contents_length == data + end);
    // Without end_offset the walk finds the same element.
    const uint8_t *again = nullptr;
    size_t again_length = 0;
    FUZZ_CHECK(der_extract(data, size, p.tags, p.length, &again, &again_length, nullptr));
    FUZZ_CHECK(again == contents && again_length == contents_length);
}

// OpenSSL's key usage in the walker's numbering (bit k of the BIT STRING is
// bit k of the mask); false when OpenSSL does not read one single extension.
static bool openssl_key_usage(const uint8_t *data, size_t size, uint16_t *mask)
{
    const unsigned char *at = data;
    X509 *certificate = d2i_X509(nullptr, &at, static_cast<long>(size));
    if (certificate == nullptr)
        return false;
    bool ok = false;
    int first = X509_get_ext_by_NID(certificate, NID_key_usage, -1);
    if (first >= 0 && X509_get_ext_by_NID(certificate, NID_key_usage, first) < 0 &&
        (X509_get_extension_flags(certificate) & EXFLAG_INVALID) == 0) {
        ASN1_BIT_STRING *bits = static_cast<ASN1_BIT_STRING *>(
            X509_get_ext_d2i(certificate, NID_key_usage, nullptr, nullptr));
        if (bits != nullptr) {
            uint16_t result = 0;
            for (int k = 0; k < 9; k++) {
                if (ASN1_BIT_STRING_get_bit(bits, k))
                    result = static_cast<uint16_t>(result | (1u << k));
            }
            *mask = result;
            ok = true;
            ASN1_BIT_STRING_free(bits);
        }
    }
    X509_free(certificate);
    return ok;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const path paths[] = {
        {PATH_SEQUENCE, sizeof PATH_SEQUENCE},
        {PATH_SERIAL, sizeof PATH_SERIAL},
        {PATH_EXTENSIONS, sizeof PATH_EXTENSIONS},
        {PATH_OPTIONAL_FIRST, sizeof PATH_OPTIONAL_FIRST},
    };
    for (const path &p : paths)
        check_path(data, size, p);

    uint16_t mask = 0;
    if (!get_certificate_key_usage(data, size, &mask))
        return 0;
    FUZZ_CHECK(mask < 0x200);
    uint16_t reference = 0;
    if (openssl_key_usage(data, size, &reference))
        FUZZ_CHECK(mask == reference);
    return 0;
}
