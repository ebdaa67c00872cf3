#include "platform/x509.h"
#include "platform/alloc.h"

#include <cstdlib>
#include <cstring>
#include <windows.h>
#include <wincrypt.h>

static x509_time time_of(const FILETIME &file_time)
{
    SYSTEMTIME t{};
    FileTimeToSystemTime(&file_time, &t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

// "CN=..., O=...", in the order the certificate encodes the parts (as mbedTLS
// and OpenSSL write them), without quotes around values.
static void name_text(CERT_NAME_BLOB *name, char *out, size_t cap)
{
    DWORD flags = CERT_X500_NAME_STR | CERT_NAME_STR_NO_QUOTING_FLAG;
    if (CertNameToStrA(X509_ASN_ENCODING, name, flags, out, static_cast<DWORD>(cap)) <= 1)
        out[0] = '\0';
}

static bool read_der(const BYTE *der, DWORD length, x509_fields *out)
{
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der, length);
    if (cert == nullptr)
        return false;
    if (out != nullptr) {
        name_text(&cert->pCertInfo->Subject, out->subject, sizeof out->subject);
        name_text(&cert->pCertInfo->Issuer, out->issuer, sizeof out->issuer);
        out->not_before = time_of(cert->pCertInfo->NotBefore);
        out->not_after = time_of(cert->pCertInfo->NotAfter);
    }
    CertFreeCertificateContext(cert);
    return true;
}

static const uint8_t *find(const uint8_t *from, const uint8_t *end, const char *text)
{
    size_t n = strlen(text);
    for (const uint8_t *p = from; static_cast<size_t>(end - p) >= n; p++) {
        if (memcmp(p, text, n) == 0)
            return p;
    }
    return nullptr;
}

size_t x509_read(const uint8_t *data, size_t length, x509_fields *out, size_t cap)
{
    static const char begin[] = "-----BEGIN CERTIFICATE-----";
    static const char end_line[] = "-----END CERTIFICATE-----";
    const uint8_t *end = data + length;
    const uint8_t *block = find(data, end, begin);
    if (block == nullptr) {
        x509_fields *slot = out != nullptr && cap > 0 ? out : nullptr;
        return length <= MAXDWORD && read_der(data, static_cast<DWORD>(length), slot) ? 1 : 0;
    }
    size_t n = 0;
    while (block != nullptr) {
        const uint8_t *stop = find(block, end, end_line);
        if (stop == nullptr)
            break;
        stop += sizeof end_line - 1;
        DWORD text_length = static_cast<DWORD>(stop - block);
        DWORD der_length = 0;
        const char *text = reinterpret_cast<const char *>(block);
        if (CryptStringToBinaryA(text, text_length, CRYPT_STRING_BASE64HEADER, nullptr, &der_length,
                                 nullptr, nullptr) &&
            der_length > 0) {
            BYTE *der = static_cast<BYTE *>(vav_malloc(der_length));
            if (der != nullptr &&
                CryptStringToBinaryA(text, text_length, CRYPT_STRING_BASE64HEADER, der, &der_length,
                                     nullptr, nullptr) &&
                read_der(der, der_length, out != nullptr && n < cap ? &out[n] : nullptr))
                n++;
            free(der);
        }
        block = find(stop, end, begin);
    }
    return n;
}
