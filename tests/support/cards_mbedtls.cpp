// Key material and signature checks with mbedTLS (the Windows test build, which
// has no OpenSSL).
#include <mbedtls/bignum.h>
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/oid.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/x509_crt.h>
#include <mbedtls/version.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "tests/support/cards.h"
#include "tests/support/cards_internal.h"

namespace fs = std::filesystem;

namespace
{

// Taken only by make_credential; random_bytes and cached_key_der expect it to be held, so the
// lazily seeded generator and the static key map are used by one thread at a time.
std::mutex crypto_lock; // guards the DRBG and the key cache
mbedtls_entropy_context entropy;
mbedtls_ctr_drbg_context drbg;
// Set only after a successful seed, so a failed seed is tried again on the next call.
bool drbg_ready = false;

// RNG callback in the form mbedTLS takes, with the context argument unused. It seeds the CTR-DRBG
// from the platform entropy source on first use and returns 0 or an mbedTLS error code, or -1 when
// seeding fails.
int random_bytes(void *, unsigned char *out, size_t len)
{
    // Called with crypto_lock held.
    if (!drbg_ready) {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, nullptr, 0) != 0)
            return -1;
        drbg_ready = true;
    }
    return mbedtls_ctr_drbg_random(&drbg, out, len);
}

// Owns one pk context for a scope, so the key is still freed when fixture_fail throws.
struct pk_holder {
    mbedtls_pk_context pk;
    pk_holder()
    {
        mbedtls_pk_init(&pk);
    }
    ~pk_holder()
    {
        mbedtls_pk_free(&pk);
    }
};

// Returns an empty string when the file cannot be opened, which cached_key_der treats as no cached
// key.
std::string read_all(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::string();
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// mbedTLS 3 takes an RNG callback for key parsing and 2.x does not. Both are given unencrypted DER
// with no password, and the result is true only on a 0 return.
bool parse_key_der(mbedtls_pk_context *pk, const byte_string &der)
{
#if MBEDTLS_VERSION_MAJOR >= 3
    return mbedtls_pk_parse_key(pk, der.data(), der.size(), nullptr, 0, random_bytes, nullptr) == 0;
#else
    return mbedtls_pk_parse_key(pk, der.data(), der.size(), nullptr, 0) == 0;
#endif
}

// mbedtls_pk_write_key_der writes at the end of the buffer and returns the length, so the key is
// the last len bytes. For example, a length of 1190 copies bytes 2906 through 4095.
byte_string key_to_der(mbedtls_pk_context *pk)
{
    unsigned char buf[4096];
    int len = mbedtls_pk_write_key_der(pk, buf, sizeof buf);
    if (len <= 0)
        fixture_fail("private key DER");
    return byte_string(buf + sizeof buf - len, buf + sizeof buf);
}

// The PKCS#1 DER of cached key `index`, made on first use.
byte_string cached_key_der(int index)
{
    // In-memory cache in front of the disk cache. Entries are never dropped, and the caller holds
    // crypto_lock.
    static std::map<int, byte_string> keys;
    auto it = keys.find(index);
    if (it != keys.end())
        return it->second;
    fs::path dir = fixture_key_cache_dir();
    fs::create_directories(dir);
    // A DER file with a name apart from the OpenSSL build's PEM cache, so the two back ends never
    // read each other's files in the shared directory.
    fs::path file = dir / ("rsa2048-mbedtls-" + std::to_string(index) + ".der");
    std::string cached = read_all(file);
    byte_string der(cached.begin(), cached.end());
    pk_holder probe;
    // A missing, empty or unparsable cache file leads to a new key; the probe's parsed key is
    // thrown away and only the DER is kept.
    if (der.empty() || !parse_key_der(&probe.pk, der)) {
        pk_holder fresh;
        // RSA-2048 with public exponent 65537; any failure throws through fixture_fail.
        if (mbedtls_pk_setup(&fresh.pk, mbedtls_pk_info_from_type(MBEDTLS_PK_RSA)) != 0 ||
            mbedtls_rsa_gen_key(mbedtls_pk_rsa(fresh.pk), random_bytes, nullptr, 2048, 65537) != 0)
            fixture_fail("RSA key generation");
        der = key_to_der(&fresh.pk);
        // Written under a unique name and then renamed over the cache file, so a parallel test
        // process sees either no file or a whole key.
        fs::path tmp =
            dir / ("rsa2048-mbedtls-" + std::to_string(index) + "." + fixture_unique_suffix());
        {
            // Scoped so the stream is flushed and closed before the rename; the check after write
            // catches a failed open as well as a failed write.
            std::ofstream out(tmp, std::ios::binary);
            out.write(reinterpret_cast<const char *>(der.data()), der.size());
            if (!out)
                fixture_fail("cannot write key cache " + tmp.string());
        }
        // If two processes race, the last rename wins, but each process keeps the key it generated
        // in its own map, so keys stay consistent within a process.
        fs::rename(tmp, file);
    }
    keys[index] = der;
    return der;
}

// Unsigned big-endian bytes of the minimal length, so 65537 becomes 01 00 01.
byte_string mpi_bytes(const mbedtls_mpi &v)
{
    byte_string out(mbedtls_mpi_size(&v));
    if (mbedtls_mpi_write_binary(&v, out.data(), out.size()) != 0)
        fixture_fail("RSA parameter");
    return out;
}

// KeyUsage BIT STRING in its minimal DER form (trailing zero bits dropped).
byte_string key_usage_value(unsigned mask)
{
    // Only the nine KeyUsage bits count; mask bits above 8 are ignored.
    int highest = -1;
    for (int b = 0; b < 9; ++b)
        if (mask & (1u << b))
            highest = b;
    // No bits set: a BIT STRING that holds only the unused-bits octet 0.
    if (highest < 0)
        return byte_string{0x03, 0x01, 0x00};
    size_t octets = static_cast<size_t>(highest / 8 + 1);
    // Mask bit b is named bit b, stored most significant first. Mask 0x0003 gives highest 1, one
    // octet and 6 unused bits, so 03 02 06 C0. Mask 0x0100 gives highest 8, two octets and 7
    // unused bits, so 03 03 07 00 80.
    byte_string v = {0x03, static_cast<uint8_t>(octets + 1), static_cast<uint8_t>(7 - highest % 8)};
    v.resize(3 + octets, 0);
    for (int b = 0; b <= highest; ++b)
        if (mask & (1u << b))
            v[3 + b / 8] |= static_cast<uint8_t>(0x80 >> (b % 8));
    return v;
}

byte_string make_certificate(const std::string &subject, const cert_spec &spec,
                             mbedtls_pk_context *key)
{
    // Each certificate made in this process gets its own serial, starting at 1.
    static std::atomic<int> serial{1};
    mbedtls_x509write_cert crt;
    mbedtls_x509write_crt_init(&crt);
    mbedtls_mpi sn;
    mbedtls_mpi_init(&sn);
    // Self-signed: subject and issuer are the same name and the same key, so each certificate
    // verifies with its own public key.
    std::string name = "O=VeskanVAV test,CN=" + subject;
    bool ok = mbedtls_mpi_lset(&sn, serial++) == 0;
    mbedtls_x509write_crt_set_version(&crt, MBEDTLS_X509_CRT_VERSION_3);
    mbedtls_x509write_crt_set_md_alg(&crt, MBEDTLS_MD_SHA256);
    mbedtls_x509write_crt_set_subject_key(&crt, key);
    mbedtls_x509write_crt_set_issuer_key(&crt, key);
    // Each setter runs only while ok holds, so the first failure stops the chain and is reported
    // once, after the contexts are freed.
    ok = ok && mbedtls_x509write_crt_set_serial(&crt, &sn) == 0 &&
         mbedtls_x509write_crt_set_subject_name(&crt, name.c_str()) == 0 &&
         mbedtls_x509write_crt_set_issuer_name(&crt, name.c_str()) == 0 &&
         mbedtls_x509write_crt_set_validity(&crt, "20240101000000", "20451231235959") == 0;
    // Without has_key_usage the certificate carries no keyUsage extension at all; critical only
    // sets the extension's criticality flag.
    if (ok && spec.has_key_usage) {
        byte_string v = key_usage_value(spec.key_usage);
        ok = mbedtls_x509write_crt_set_extension(&crt, MBEDTLS_OID_KEY_USAGE,
                                                 MBEDTLS_OID_SIZE(MBEDTLS_OID_KEY_USAGE),
                                                 spec.critical ? 1 : 0, v.data(), v.size()) == 0;
    }
    byte_string der;
    if (ok) {
        std::vector<unsigned char> buf(8192);
        // Like the key writer, this fills the buffer from the end and returns the length, so the
        // certificate is the last len bytes.
        int len = mbedtls_x509write_crt_der(&crt, buf.data(), buf.size(), random_bytes, nullptr);
        if (len > 0)
            der.assign(buf.end() - len, buf.end());
        ok = len > 0;
    }
    // Freed before the possible throw, so the failure path releases the writer and the serial as
    // well.
    mbedtls_mpi_free(&sn);
    mbedtls_x509write_crt_free(&crt);
    if (!ok)
        fixture_fail("certificate for " + subject);
    return der;
}

} // namespace

test_credential make_credential(const std::string &subject, const cert_spec &spec, int key_index)
{
    // Held for the whole call, because cached_key_der, parse_key_der and make_certificate all
    // reach the shared DRBG or the key map.
    std::lock_guard<std::mutex> hold(crypto_lock);
    test_credential c;
    c.key_der = cached_key_der(key_index);
    pk_holder key;
    if (!parse_key_der(&key.pk, c.key_der))
        fixture_fail("cached key " + std::to_string(key_index));
    // A caller-supplied spec.der is used unchanged and unparsed, while the key parts still come
    // from key_index, so certificate and key need not match.
    c.cert_der = spec.der.empty() ? make_certificate(subject, spec, &key.pk) : spec.der;
    mbedtls_mpi n, p, q, d, e, dp, dq, qp;
    mbedtls_mpi *all[] = {&n, &p, &q, &d, &e, &dp, &dq, &qp};
    for (mbedtls_mpi *m : all)
        mbedtls_mpi_init(m);
    mbedtls_rsa_context *rsa = mbedtls_pk_rsa(key.pk);
    // mbedtls_rsa_export fills N, P, Q, D, E in that order, so the initialiser below reorders them
    // into the field order of rsa_key_parts.
    if (mbedtls_rsa_export(rsa, &n, &p, &q, &d, &e) != 0 ||
        mbedtls_rsa_export_crt(rsa, &dp, &dq, &qp) != 0)
        fixture_fail("RSA parameters");
    c.parts = rsa_key_parts{mpi_bytes(n), mpi_bytes(e),  mpi_bytes(d),  mpi_bytes(p),
                            mpi_bytes(q), mpi_bytes(dp), mpi_bytes(dq), mpi_bytes(qp)};
    for (mbedtls_mpi *m : all)
        mbedtls_mpi_free(m);
    return c;
}

bool verify_signature(const byte_string &cert_der, const byte_string &data, const byte_string &sig)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    bool ok = mbedtls_x509_crt_parse_der(&crt, cert_der.data(), cert_der.size()) == 0 &&
              mbedtls_pk_get_type(&crt.pk) == MBEDTLS_PK_RSA;
    if (ok) {
        // Public operation, then the PKCS#1 v1.5 type 1 block: 00 01 FF..FF 00 data.
        mbedtls_rsa_context *rsa = mbedtls_pk_rsa(crt.pk);
        // k is the modulus length in bytes, 256 for these RSA-2048 keys, and the signature must be
        // exactly that long.
        size_t k = mbedtls_rsa_get_len(rsa);
        byte_string em(k);
        // The data plus 11 octets must fit: 00 01, at least eight FF, then 00. With k = 256 and 32
        // bytes of data, em[0..1] is 00 01, em[2..222] is FF, em[223] is 00 and em[224..255] holds
        // the data.
        ok = sig.size() == k && data.size() + 11 <= k &&
             mbedtls_rsa_public(rsa, sig.data(), em.data()) == 0 && em[0] == 0x00 &&
             em[1] == 0x01 && em[k - data.size() - 1] == 0x00;
        for (size_t i = 2; ok && i < k - data.size() - 1; ++i)
            ok = em[i] == 0xFF;
        ok = ok && std::equal(data.begin(), data.end(), em.end() - data.size());
    }
    mbedtls_x509_crt_free(&crt);
    return ok;
}

bool certificate_key_usage(const byte_string &cert_der, unsigned &mask)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    bool present = mbedtls_x509_crt_parse_der(&crt, cert_der.data(), cert_der.size()) == 0 &&
                   (crt.ext_types & MBEDTLS_X509_EXT_KEY_USAGE);
    const unsigned bits[9] = {MBEDTLS_X509_KU_DIGITAL_SIGNATURE, MBEDTLS_X509_KU_NON_REPUDIATION,
                              MBEDTLS_X509_KU_KEY_ENCIPHERMENT,  MBEDTLS_X509_KU_DATA_ENCIPHERMENT,
                              MBEDTLS_X509_KU_KEY_AGREEMENT,     MBEDTLS_X509_KU_KEY_CERT_SIGN,
                              MBEDTLS_X509_KU_CRL_SIGN,          MBEDTLS_X509_KU_ENCIPHER_ONLY,
                              MBEDTLS_X509_KU_DECIPHER_ONLY};
    mask = 0;
    for (int b = 0; present && b < 9; ++b)
        if (crt.key_usage & bits[b])
            mask |= 1u << b;
    mbedtls_x509_crt_free(&crt);
    return present;
}

byte_string certificate_subject(const byte_string &cert_der)
{
    mbedtls_x509_crt crt;
    mbedtls_x509_crt_init(&crt);
    byte_string out;
    if (mbedtls_x509_crt_parse_der(&crt, cert_der.data(), cert_der.size()) == 0)
        out.assign(crt.subject_raw.p, crt.subject_raw.p + crt.subject_raw.len);
    mbedtls_x509_crt_free(&crt);
    return out;
}
