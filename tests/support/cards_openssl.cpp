// Key material and signature checks with OpenSSL (the Linux test build).
#include "tests/support/cards.h"
#include "tests/support/cards_internal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

namespace fs = std::filesystem;

namespace
{

// --- Keys: RSA-2048, generated once and cached on disk ------------------------

struct pkey_free {
    // Deleter so that pkey_ptr releases keys with EVP_PKEY_free on every exit, including throws.
    void operator()(EVP_PKEY *k) const
    {
        EVP_PKEY_free(k);
    }
};
typedef std::unique_ptr<EVP_PKEY, pkey_free> pkey_ptr;

// Null when the file is missing or holds no PEM private key, which cached_key treats as no cached
// key; no password callback is given.
pkey_ptr read_key_pem(const fs::path &p)
{
    FILE *f = std::fopen(p.c_str(), "rb");
    if (!f)
        return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return pkey_ptr(k);
}

// The returned pointer is owned by the static map and stays valid for the process, so callers must
// not free it. keys_lock covers only lookup and generation.
EVP_PKEY *cached_key(int index)
{
    static std::mutex keys_lock;
    static std::map<int, pkey_ptr> keys;
    std::lock_guard<std::mutex> hold(keys_lock);
    auto it = keys.find(index);
    if (it != keys.end())
        return it->second.get();
    fs::path dir = fixture_key_cache_dir();
    fs::create_directories(dir);
    // A PEM cache, named apart from the mbedTLS build's DER files in the same directory.
    fs::path file = dir / ("rsa2048-" + std::to_string(index) + ".pem");
    pkey_ptr key = read_key_pem(file);
    if (!key) {
        key.reset(EVP_RSA_gen(2048));
        if (!key)
            fixture_fail("RSA key generation");
        // Written beside and renamed in: test processes run in parallel.
        fs::path tmp = dir / ("rsa2048-" + std::to_string(index) + "." + fixture_unique_suffix());
        FILE *f = std::fopen(tmp.c_str(), "wb");
        // The key is written unencrypted, with no cipher and no password.
        if (!f || !PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr))
            fixture_fail("cannot write key cache " + tmp.string());
        std::fclose(f);
        fs::rename(tmp, file);
    }
    // keys[index] default-constructs an empty slot, and the key is then moved in so the map owns
    // it.
    pkey_ptr &kept = keys[index];
    kept = std::move(key);
    return kept.get();
}

// Reads an RSA component by its parameter name as big-endian bytes with no leading zero octets,
// the form that rsa_key_parts holds.
byte_string bn_param(EVP_PKEY *k, const char *name)
{
    BIGNUM *bn = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &bn))
        fixture_fail(std::string("RSA parameter ") + name);
    byte_string out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

byte_string make_certificate(const std::string &subject, const cert_spec &spec, EVP_PKEY *key)
{
    X509 *x = X509_new();
    byte_string der;
    // Version value 2 is the zero-based encoding of X.509 v3.
    bool ok = x && X509_set_version(x, 2);
    if (ok) {
        static std::atomic<long> serial{1};
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        // Valid from one hour before now to 365 days after, so a newly made certificate is already
        // valid.
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("VeskanVAV test"), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(subject.c_str()), -1, -1,
                                   0);
        // Self-signed: the subject name is reused as the issuer, and the same key is signed below.
        ok = X509_set_issuer_name(x, name) && X509_set_pubkey(x, key);
    }
    if (ok && spec.has_key_usage) {
        ASN1_BIT_STRING *bits = ASN1_BIT_STRING_new();
        // Mask bit b sets named bit b of the KeyUsage BIT STRING, in the header's numbering.
        for (int b = 0; b < 9; ++b)
            if (spec.key_usage & (1u << b))
                ASN1_BIT_STRING_set_bit(bits, b, 1);
        X509_EXTENSION *ext = X509V3_EXT_i2d(NID_key_usage, spec.critical ? 1 : 0, bits);
        ok = ext && X509_add_ext(x, ext, -1);
        // X509_add_ext adds a copy, so the local extension and bit string are freed here on both
        // outcomes.
        X509_EXTENSION_free(ext);
        ASN1_BIT_STRING_free(bits);
    }
    if (ok)
        ok = X509_sign(x, key, EVP_sha256()) > 0;
    if (ok) {
        // The first call with a null pointer only measures; the second writes into der and
        // advances p.
        int len = i2d_X509(x, nullptr);
        der.resize(len > 0 ? len : 0);
        unsigned char *p = der.data();
        ok = len > 0 && i2d_X509(x, &p) == len;
    }
    X509_free(x);
    if (!ok)
        fixture_fail("certificate for " + subject);
    return der;
}

byte_string private_key_der(EVP_PKEY *key)
{
    // Traditional form: PKCS#1 RSAPrivateKey.
    unsigned char *buf = nullptr;
    // For an RSA key this gives the PKCS#1 RSAPrivateKey form, in a buffer that OpenSSL allocates.
    int len = i2d_PrivateKey(key, &buf);
    if (len <= 0)
        fixture_fail("private key DER");
    byte_string out(buf, buf + len);
    OPENSSL_free(buf);
    return out;
}

} // namespace

test_credential make_credential(const std::string &subject, const cert_spec &spec, int key_index)
{
    EVP_PKEY *key = cached_key(key_index);
    test_credential c;
    c.cert_der = spec.der.empty() ? make_certificate(subject, spec, key) : spec.der;
    c.key_der = private_key_der(key);
    c.parts.modulus = bn_param(key, OSSL_PKEY_PARAM_RSA_N);
    c.parts.public_exponent = bn_param(key, OSSL_PKEY_PARAM_RSA_E);
    c.parts.private_exponent = bn_param(key, OSSL_PKEY_PARAM_RSA_D);
    c.parts.prime1 = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
    c.parts.prime2 = bn_param(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
    c.parts.exponent1 = bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
    c.parts.exponent2 = bn_param(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
    c.parts.coefficient = bn_param(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
    return c;
}

bool verify_signature(const byte_string &cert_der, const byte_string &data, const byte_string &sig)
{
    const unsigned char *p = cert_der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    if (!x)
        return false;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(x), nullptr);
    byte_string out(sig.size() + 1);
    size_t out_len = out.size();
    bool ok = ctx && EVP_PKEY_verify_recover_init(ctx) > 0 &&
              EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
              EVP_PKEY_verify_recover(ctx, out.data(), &out_len, sig.data(), sig.size()) > 0 &&
              out_len == data.size() && std::equal(data.begin(), data.end(), out.begin());
    EVP_PKEY_CTX_free(ctx);
    X509_free(x);
    return ok;
}

bool certificate_key_usage(const byte_string &cert_der, unsigned &mask)
{
    const unsigned char *p = cert_der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    if (!x)
        return false;
    // present comes from EXFLAG_KUSAGE alone, and mask is filled either way, so the mask means
    // something only when true is returned.
    bool present = (X509_get_extension_flags(x) & EXFLAG_KUSAGE) != 0;
    uint32_t ku = X509_get_key_usage(x);
    X509_free(x);
    // OpenSSL numbers the bits as they sit in the first two octets.
    const uint32_t bits[9] = {KU_DIGITAL_SIGNATURE, KU_NON_REPUDIATION, KU_KEY_ENCIPHERMENT,
                              KU_DATA_ENCIPHERMENT, KU_KEY_AGREEMENT,   KU_KEY_CERT_SIGN,
                              KU_CRL_SIGN,          KU_ENCIPHER_ONLY,   KU_DECIPHER_ONLY};
    // Each KU_ constant becomes mask bit b: KU_DIGITAL_SIGNATURE gives 0x0001 and KU_DECIPHER_ONLY
    // gives 0x0100.
    mask = 0;
    for (int b = 0; b < 9; ++b)
        if (ku & bits[b])
            mask |= 1u << b;
    return present;
}

byte_string certificate_subject(const byte_string &cert_der)
{
    const unsigned char *p = cert_der.data();
    X509 *x = d2i_X509(nullptr, &p, static_cast<long>(cert_der.size()));
    byte_string out;
    if (x) {
        unsigned char *buf = nullptr;
        int len = i2d_X509_NAME(X509_get_subject_name(x), &buf);
        if (len > 0)
            out.assign(buf, buf + len);
        OPENSSL_free(buf);
        X509_free(x);
    }
    return out;
}
