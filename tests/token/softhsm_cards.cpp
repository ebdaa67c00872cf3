/*
 * Sets up SoftHSM tokens and the service configuration for token tests, and supplies the key,
 * certificates, encodings and signature checks they use. One temporary directory per process,
 * created on first use and removed at exit, holds both the SoftHSM configuration and the service
 * configuration. softhsm_setup and write_service_config point SOFTHSM2_CONF and VESKANVAV_CONFIG
 * at files there; the tests call them before starting a library. Once a module is started, slot_of
 * finds a token by label, and put_certificate and put_private_key store objects on it through a
 * session logged in as the user.
 */
#include "tests/token/softhsm_cards.h"
#include "token/cryptoki_binding.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

static std::string work_dir;

static std::string make_work_dir(void)
{
    // The directory is made only on the first call, so the exit handler is registered once and
    // later calls share the same directory.
    if (work_dir.empty()) {
        // mkdtemp rewrites the XXXXXX in place, so the pattern must be a writable array.
        char pattern[] = "/tmp/vav-token-XXXXXX";
        if (mkdtemp(pattern) == nullptr)
            abort();
        work_dir = pattern;
        // A lambda without captures converts to the plain function pointer atexit takes. It
        // removes the whole tree, tokens included.
        atexit([] {
            std::string command = "rm -rf '" + work_dir + "'";
            if (system(command.c_str()) != 0)
                fprintf(stderr, "could not remove %s\n", work_dir.c_str());
        });
    }
    return work_dir;
}

static void write_file(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "w");
    // Failing to open the file aborts the whole test process rather than failing one test.
    if (file == nullptr)
        abort();
    fputs(text.c_str(), file);
    fclose(file);
}

void softhsm_setup(const std::vector<std::string> &labels)
{
    std::string dir = make_work_dir();
    std::string tokens = dir + "/tokens";
    std::string command = "mkdir -p " + tokens;
    ASSERT_EQ(system(command.c_str()), 0);
    write_file(dir + "/softhsm2.conf", "directories.tokendir = " + tokens +
                                           "\nobjectstore.backend = file\nlog.level = ERROR\n");
    setenv("SOFTHSM2_CONF", (dir + "/softhsm2.conf").c_str(), 1);
    // Each label becomes a new token in a free slot with SO_PIN and USER_PIN. The single quotes
    // keep labels with spaces as one argument. Tokens from earlier calls stay in the token
    // directory, since nothing here removes them.
    for (const std::string &label : labels) {
        command = "softhsm2-util --init-token --free --label '" + label + "' --so-pin " + SO_PIN +
                  " --pin " + USER_PIN + " >/dev/null";
        // ASSERT_EQ in a void function returns from softhsm_setup at the first failed command.
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }
}

void write_service_config(const std::string &lines)
{
    // Every call overwrites the same file in the shared directory.
    std::string path = make_work_dir() + "/veskanvav.conf";
    write_file(path, lines);
    setenv("VESKANVAV_CONFIG", path.c_str(), 1);
}

CK_SLOT_ID slot_of(const cryptoki_module *cards, const std::string &label)
{
    CK_SLOT_ID slots[64];
    CK_ULONG count = 64;
    // Lists at most 64 slots, and only those with a token present.
    EXPECT_EQ(cards->functions->C_GetSlotList(CK_TRUE, slots, &count), CKR_OK);
    for (CK_ULONG i = 0; i < count; i++) {
        CK_TOKEN_INFO info;
        // Slots whose token information cannot be read are skipped.
        if (cards->functions->C_GetTokenInfo(slots[i], &info) != CKR_OK)
            continue;
        std::string text(reinterpret_cast<char *>(info.label), sizeof info.label);
        // Labels are 32 octets padded with spaces. For an all-space label find_last_not_of gives
        // npos, and npos + 1 is 0, which erases everything.
        text.erase(text.find_last_not_of(' ') + 1);
        if (text == label)
            return slots[i];
    }
    // Without a matching token, 0 is returned after recording a test failure.
    ADD_FAILURE() << "no token " << label;
    return 0;
}

EVP_PKEY *test_key(void)
{
    // The static local generates one 2048-bit RSA key per process on first call. Every caller
    // shares it, and it is never freed.
    static EVP_PKEY *key = EVP_RSA_gen(2048);
    return key;
}

// key_usage serves twice: as the subject's CN and as the keyUsage extension value in OpenSSL
// configuration syntax. The certificate is self-signed with the same name as issuer, is version
// value 2 (X.509 v3), has serial 7, and is valid for one hour from now.
bytes make_certificate(EVP_PKEY *key, const char *key_usage)
{
    X509 *cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_NAME *name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char *>(key_usage), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_set_pubkey(cert, key);
    X509_EXTENSION *extension =
        X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, const_cast<char *>(key_usage));
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    X509_sign(cert, key, EVP_sha256());
    unsigned char *der = nullptr;
    // With a null *der, i2d_X509 allocates the encoding, which is released with OPENSSL_free once
    // copied.
    int length = i2d_X509(cert, &der);
    bytes out(der, der + length);
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

// A read-write session logged in as the user, for putting objects on a token.
static CK_SESSION_HANDLE open_user_session(const cryptoki_module *cards, CK_SLOT_ID slot)
{
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(cards->functions->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                              nullptr, &session),
              CKR_OK);
    CK_RV rv = cards->functions->C_Login(
        session, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(USER_PIN)),
        strlen(USER_PIN));
    // Login state is per token, not per session, so a second session on an already logged-in token
    // gets CKR_USER_ALREADY_LOGGED_IN. That counts as success.
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_USER_ALREADY_LOGGED_IN) << rv;
    return session;
}

void put_certificate(const cryptoki_module *cards, CK_SLOT_ID slot, const bytes &der, uint8_t id)
{
    const unsigned char *p = der.data();
    // The certificate is parsed only to take the DER of its subject for CKA_SUBJECT. d2i_X509
    // advances p, so der.data() is used again for CKA_VALUE.
    X509 *cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(cert, nullptr);
    unsigned char *subject = nullptr;
    int subject_length = i2d_X509_NAME(X509_get_subject_name(cert), &subject);
    CK_OBJECT_CLASS object_class = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE attributes[] = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_CERTIFICATE_TYPE, &type, sizeof type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_ID, &id, 1},
        {CKA_SUBJECT, subject, static_cast<CK_ULONG>(subject_length)},
        {CKA_VALUE, const_cast<uint8_t *>(der.data()), der.size()},
    };
    CK_SESSION_HANDLE session = open_user_session(cards, slot);
    CK_OBJECT_HANDLE object = 0;
    // 6 is the number of entries in attributes.
    EXPECT_EQ(cards->functions->C_CreateObject(session, attributes, 6, &object), CKR_OK);
    cards->functions->C_CloseSession(session);
    OPENSSL_free(subject);
    X509_free(cert);
}

static bytes big_number(EVP_PKEY *key, const char *name)
{
    BIGNUM *number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(key, name, &number), 1) << name;
    // BN_bn2bin writes the big-endian magnitude in exactly BN_num_bytes octets, with no leading
    // zeros.
    bytes out(static_cast<size_t>(BN_num_bytes(number)));
    BN_bn2bin(number, out.data());
    BN_free(number);
    return out;
}

void put_private_key(const cryptoki_module *cards, CK_SLOT_ID slot, EVP_PKEY *key, uint8_t id)
{
    // names and types pair up by index: the eight RSA components and their Cryptoki attributes.
    const char *names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,
                           OSSL_PKEY_PARAM_RSA_D,         OSSL_PKEY_PARAM_RSA_FACTOR1,
                           OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
                           OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
    const CK_ATTRIBUTE_TYPE types[] = {CKA_MODULUS,    CKA_PUBLIC_EXPONENT, CKA_PRIVATE_EXPONENT,
                                       CKA_PRIME_1,    CKA_PRIME_2,         CKA_EXPONENT_1,
                                       CKA_EXPONENT_2, CKA_COEFFICIENT};
    // The attributes point into values, so values must outlive the C_CreateObject call below.
    bytes values[8];
    CK_OBJECT_CLASS object_class = CKO_PRIVATE_KEY;
    CK_KEY_TYPE key_type = CKK_RSA;
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> attributes = {
        {CKA_CLASS, &object_class, sizeof object_class},
        {CKA_KEY_TYPE, &key_type, sizeof key_type},
        {CKA_TOKEN, &yes, sizeof yes},
        {CKA_PRIVATE, &yes, sizeof yes},
        {CKA_SENSITIVE, &yes, sizeof yes},
        {CKA_SIGN, &yes, sizeof yes},
        {CKA_ID, &id, 1},
    };
    for (int i = 0; i < 8; i++) {
        values[i] = big_number(key, names[i]);
        attributes.push_back({types[i], values[i].data(), values[i].size()});
    }
    CK_SESSION_HANDLE session = open_user_session(cards, slot);
    CK_OBJECT_HANDLE object = 0;
    EXPECT_EQ(
        cards->functions->C_CreateObject(session, attributes.data(), attributes.size(), &object),
        CKR_OK);
    cards->functions->C_CloseSession(session);
}

// Four characters per started group of three octets, plus one for the terminating NUL that
// EVP_EncodeBlock writes. For example, 5 octets need 8 + 1; the resize then drops the NUL.
std::string base64_of(const bytes &data)
{
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()), data.data(),
                            static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bytes from_base64(const std::string &text)
{
    // Room for three octets per four characters, plus slack for text whose length is not a
    // multiple of four.
    bytes out(text.size() / 4 * 3 + 3);
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size()));
    // Text that does not decode gives an empty result, which is indistinguishable from decoding
    // empty text.
    if (n < 0)
        return {};
    size_t length = static_cast<size_t>(n);
    // EVP_DecodeBlock counts padding as zero octets, so one octet is taken off per trailing '='.
    // For example, 8 characters ending "==" decode to 6, leaving 4.
    if (text.size() >= 1 && text[text.size() - 1] == '=')
        length--;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        length--;
    out.resize(length);
    return out;
}

bool signature_verifies(EVP_PKEY *key, const bytes &data, const bytes &signature)
{
    EVP_PKEY_CTX *context = EVP_PKEY_CTX_new(key, nullptr);
    // 512 octets hold the recovered block of a key up to 4096 bits.
    bytes recovered(512);
    size_t length = recovered.size();
    // The recover step strips PKCS#1 padding with the public key and returns the signed block
    // itself. data must therefore be exactly the octets that were signed.
    bool ok = EVP_PKEY_verify_recover_init(context) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) == 1 &&
              EVP_PKEY_verify_recover(context, recovered.data(), &length, signature.data(),
                                      signature.size()) == 1;
    EVP_PKEY_CTX_free(context);
    recovered.resize(ok ? length : 0);
    return ok && recovered == data;
}

std::vector<std::string> signatures_of(const std::string &result)
{
    std::vector<std::string> out;
    // Only a result starting with 'S' holds signatures; anything else, or an empty result, gives
    // no entries.
    if (result.empty() || result[0] != 'S')
        return out;
    size_t start = 1;
    for (;;) {
        // Comma-separated fields after the 'S': "Sa,b" gives {"a", "b"} and "S" gives one empty
        // string. At the last field, comma is npos, so substr takes the rest.
        size_t comma = result.find(',', start);
        out.push_back(result.substr(start, comma - start));
        if (comma == std::string::npos)
            return out;
        start = comma + 1;
    }
}
