// RSA for the virtual card reader, over mbedTLS (the same library on both OSes).
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/pk.h>
#include <mbedtls/rsa.h>
#include <mbedtls/version.h>

#include <mutex>

#include "tools/vreader/vreader_internal.h"

namespace
{

// rng_ready turns true only after a successful seed, so a failed seed is tried again at the next
// draw.
std::mutex rng_lock;
bool rng_ready = false;
mbedtls_entropy_context entropy;
mbedtls_ctr_drbg_context drbg;

// Blinding in the private operation needs random numbers; the DRBG itself is
// not thread-safe, so every draw goes through one lock.
int locked_random(void *, unsigned char *out, size_t len)
{
    std::lock_guard<std::mutex> hold(rng_lock);
    if (!rng_ready) {
        mbedtls_entropy_init(&entropy);
        mbedtls_ctr_drbg_init(&drbg);
        static const unsigned char personal[] = "vreader";
        if (mbedtls_ctr_drbg_seed(&drbg, mbedtls_entropy_func, &entropy, personal,
                                  sizeof personal - 1) != 0)
            return -1;
        rng_ready = true;
    }
    return mbedtls_ctr_drbg_random(&drbg, out, len);
}

bool parse_rsa(mbedtls_pk_context *pk, const std::vector<uint8_t> &der)
{
    if (der.empty())
        return false;
#if MBEDTLS_VERSION_MAJOR >= 3
    // From mbedTLS 3 on, key parsing takes a random source, here the same locked DRBG.
    int rc = mbedtls_pk_parse_key(pk, der.data(), der.size(), nullptr, 0, locked_random, nullptr);
#else
    int rc = mbedtls_pk_parse_key(pk, der.data(), der.size(), nullptr, 0);
#endif
    // A key that parses but is not RSA (an EC key, say) is refused.
    return rc == 0 && mbedtls_pk_get_type(pk) == MBEDTLS_PK_RSA;
}

// Drops leading zero bytes but keeps at least one: {0,0,1,0} becomes {1,0}, {0,0} becomes {0}.
std::vector<uint8_t> strip_zeros(const std::vector<uint8_t> &v)
{
    size_t i = 0;
    while (i + 1 < v.size() && v[i] == 0)
        ++i;
    return std::vector<uint8_t>(v.begin() + static_cast<long>(i), v.end());
}

} // namespace

bool vreader_rsa_public_parts(const std::vector<uint8_t> &key_der, std::vector<uint8_t> &modulus,
                              std::vector<uint8_t> &exponent)
{
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    bool ok = parse_rsa(&pk, key_der);
    if (ok) {
        mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
        // The exponent is exported big-endian into eight bytes, so 65537 arrives as 00 00 00 00 00
        // 01 00 01 and strips to 01 00 01.
        std::vector<uint8_t> n(mbedtls_rsa_get_len(rsa)), e(8);
        ok = mbedtls_rsa_export_raw(rsa, n.data(), n.size(), nullptr, 0, nullptr, 0, nullptr, 0,
                                    e.data(), e.size()) == 0;
        if (ok) {
            modulus = strip_zeros(n);
            exponent = strip_zeros(e);
        }
    }
    mbedtls_pk_free(&pk);
    return ok;
}

// Builds the PKCS#1 v1.5 type 1 block 00 01 FF..FF 00 data; k=256, len=51 gives FF at bytes
// 2..203, 00 at 204, data at 205..255. Needs len + 3 <= k.
std::vector<uint8_t> vreader_pkcs1_block(size_t k, const uint8_t *data, size_t len)
{
    std::vector<uint8_t> em(k, 0xFF);
    em[0] = 0x00;
    em[1] = 0x01;
    em[k - len - 1] = 0x00;
    for (size_t i = 0; i < len; ++i)
        em[k - len + i] = data[i];
    return em;
}

CK_RV vreader_rsa_sign_raw(const std::vector<uint8_t> &key_der, const uint8_t *data, size_t len,
                           std::vector<uint8_t> &sig)
{
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    // Stays CKR_DEVICE_ERROR when the key does not parse as RSA or the private operation fails.
    CK_RV rv = CKR_DEVICE_ERROR;
    if (parse_rsa(&pk, key_der)) {
        mbedtls_rsa_context *rsa = mbedtls_pk_rsa(pk);
        size_t k = mbedtls_rsa_get_len(rsa);
        // Three fixed bytes plus at least eight bytes of FF padding, as PKCS#1 v1.5 requires.
        if (len + 11 > k) {
            rv = CKR_DATA_LEN_RANGE;
        } else {
            std::vector<uint8_t> em = vreader_pkcs1_block(k, data, len);
            sig.assign(k, 0);
            // A raw private-key operation on the padded block: nothing is hashed, and blinding
            // draws from locked_random.
            if (mbedtls_rsa_private(rsa, locked_random, nullptr, em.data(), sig.data()) == 0)
                rv = CKR_OK;
        }
    }
    mbedtls_pk_free(&pk);
    return rv;
}
