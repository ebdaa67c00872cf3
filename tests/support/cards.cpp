// Card fixtures for the virtual card reader; see cards.h.
#include "tests/support/cards.h"

#include <dlfcn.h>
#include <unistd.h>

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
#include <cstdlib>
#include <memory>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

const key_usage_variant key_usage_variants[6] = {
    {"digitalSignature", ku_digital_signature, true, true},
    {"digitalSignature+keyEncipherment", ku_digital_signature | ku_key_encipherment, true, true},
    {"nonRepudiation", ku_non_repudiation, true, false},
    {"digitalSignature+nonRepudiation", ku_digital_signature | ku_non_repudiation, true, false},
    {"keyEncipherment", ku_key_encipherment, true, false},
    {"none", 0, false, false},
};

namespace
{

[[noreturn]] void fail(const std::string &what)
{
    throw std::runtime_error("card fixture: " + what);
}

std::string unique_suffix(void)
{
    static std::atomic<unsigned> counter{0};
    static std::mt19937_64 rng(std::random_device{}());
    static std::mutex rng_lock;
    std::lock_guard<std::mutex> hold(rng_lock);
    std::ostringstream s;
    s << getpid() << '-' << counter++ << '-' << std::hex << rng();
    return s.str();
}

void write_file(const fs::path &p, const std::string &data)
{
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out || !(out << data) || !(out.flush()))
        fail("cannot write " + p.string());
}

void write_bytes(const fs::path &p, const byte_string &data)
{
    write_file(p, std::string(data.begin(), data.end()));
}

std::string read_file(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in)
        fail("cannot read " + p.string());
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces a file whole, as the module does for the files it writes back.
void write_file_atomic(const fs::path &p, const std::string &data)
{
    fs::path tmp = p;
    tmp += "." + unique_suffix() + ".tmp";
    write_file(tmp, data);
    fs::rename(tmp, p);
}

fs::path reader_path(const std::string &root, int reader)
{
    return fs::path(root) / ("reader" + std::to_string(reader));
}

fs::path fail_path(const std::string &root, int reader)
{
    return reader < 0 ? fs::path(root) / "fail" : reader_path(root, reader) / "fail";
}

// --- Keys: RSA-2048, generated once and cached on disk ------------------------

struct pkey_free {
    void operator()(EVP_PKEY *k) const
    {
        EVP_PKEY_free(k);
    }
};
typedef std::unique_ptr<EVP_PKEY, pkey_free> pkey_ptr;

fs::path key_cache_dir(void)
{
    const char *env = std::getenv("VAV_TEST_KEY_DIR");
    if (env && *env)
        return fs::path(env);
#ifdef VAV_TEST_KEY_DIR
    return fs::path(VAV_TEST_KEY_DIR);
#else
    return fs::temp_directory_path() / "vav-test-keys";
#endif
}

pkey_ptr read_key_pem(const fs::path &p)
{
    FILE *f = std::fopen(p.c_str(), "rb");
    if (!f)
        return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return pkey_ptr(k);
}

EVP_PKEY *cached_key(int index)
{
    static std::mutex keys_lock;
    static std::map<int, pkey_ptr> keys;
    std::lock_guard<std::mutex> hold(keys_lock);
    auto it = keys.find(index);
    if (it != keys.end())
        return it->second.get();
    fs::path dir = key_cache_dir();
    fs::create_directories(dir);
    fs::path file = dir / ("rsa2048-" + std::to_string(index) + ".pem");
    pkey_ptr key = read_key_pem(file);
    if (!key) {
        key.reset(EVP_RSA_gen(2048));
        if (!key)
            fail("RSA key generation");
        // Written beside and renamed in: test processes run in parallel.
        fs::path tmp = dir / ("rsa2048-" + std::to_string(index) + "." + unique_suffix());
        FILE *f = std::fopen(tmp.c_str(), "wb");
        if (!f || !PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr))
            fail("cannot write key cache " + tmp.string());
        std::fclose(f);
        fs::rename(tmp, file);
    }
    EVP_PKEY *raw = key.get();
    keys[index] = std::move(key);
    return raw;
}

byte_string bn_param(EVP_PKEY *k, const char *name)
{
    BIGNUM *bn = nullptr;
    if (!EVP_PKEY_get_bn_param(k, name, &bn))
        fail(std::string("RSA parameter ") + name);
    byte_string out(BN_num_bytes(bn));
    BN_bn2bin(bn, out.data());
    BN_free(bn);
    return out;
}

byte_string make_certificate(const std::string &subject, const cert_spec &spec, EVP_PKEY *key)
{
    X509 *x = X509_new();
    byte_string der;
    bool ok = x && X509_set_version(x, 2);
    if (ok) {
        static std::atomic<long> serial{1};
        ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
        X509_gmtime_adj(X509_getm_notBefore(x), -3600);
        X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24 * 365);
        X509_NAME *name = X509_get_subject_name(x);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char *>("VeskanVAV test"), -1,
                                   -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char *>(subject.c_str()), -1, -1,
                                   0);
        ok = X509_set_issuer_name(x, name) && X509_set_pubkey(x, key);
    }
    if (ok && spec.has_key_usage) {
        ASN1_BIT_STRING *bits = ASN1_BIT_STRING_new();
        for (int b = 0; b < 9; ++b)
            if (spec.key_usage & (1u << b))
                ASN1_BIT_STRING_set_bit(bits, b, 1);
        X509_EXTENSION *ext = X509V3_EXT_i2d(NID_key_usage, spec.critical ? 1 : 0, bits);
        ok = ext && X509_add_ext(x, ext, -1);
        X509_EXTENSION_free(ext);
        ASN1_BIT_STRING_free(bits);
    }
    if (ok)
        ok = X509_sign(x, key, EVP_sha256()) > 0;
    if (ok) {
        int len = i2d_X509(x, nullptr);
        der.resize(len > 0 ? len : 0);
        unsigned char *p = der.data();
        ok = len > 0 && i2d_X509(x, &p) == len;
    }
    X509_free(x);
    if (!ok)
        fail("certificate for " + subject);
    return der;
}

byte_string private_key_der(EVP_PKEY *key)
{
    // Traditional form: PKCS#1 RSAPrivateKey.
    unsigned char *buf = nullptr;
    int len = i2d_PrivateKey(key, &buf);
    if (len <= 0)
        fail("private key DER");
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

std::string make_temp_dir(const std::string &tag)
{
    fs::path p = fs::temp_directory_path() / ("vav-" + tag + "-" + unique_suffix());
    fs::create_directories(p);
    return p.string();
}

void remove_dir(const std::string &dir)
{
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void make_reader_root(const std::string &root, int readers)
{
    fs::create_directories(root);
    write_file(fs::path(root) / "readers", std::to_string(readers) + "\n");
    for (int i = 0; i < readers; ++i)
        fs::create_directories(reader_path(root, i));
}

void insert_card(const std::string &root, int reader, const card_spec &spec)
{
    fs::path staging = fs::path(root) / (".staging-" + unique_suffix());
    fs::create_directories(staging);
    std::ostringstream conf;
    conf << "instance=" << unique_suffix() << "\n"
         << "label=" << spec.label << "\n"
         << "serial=" << spec.serial << "\n"
         << "pin_tries_max=" << spec.pin_tries_max << "\n";
    for (const auto &kv : spec.conf)
        conf << kv.first << "=" << kv.second << "\n";
    write_file(staging / "pin", spec.pin);
    if (spec.pin_tries_left >= 0)
        write_file(staging / "pin_tries", std::to_string(spec.pin_tries_left) + "\n");
    for (size_t i = 0; i < spec.certs.size(); ++i) {
        const cert_spec &c = spec.certs[i];
        int key_index = c.key_index >= 0 ? c.key_index : static_cast<int>(i);
        test_credential cred = make_credential(spec.label + " cert " + c.id_hex, c, key_index);
        write_bytes(staging / ("cert-" + c.id_hex + ".der"), cred.cert_der);
        if (!c.label.empty())
            write_file(staging / ("cert-" + c.id_hex + ".label"), c.label);
        for (int k = 0; k < c.key_copies; ++k) {
            std::string name = "key-" + c.id_hex + (k ? "." + std::to_string(k) : "") + ".der";
            write_bytes(staging / name, cred.key_der);
        }
    }
    // card.conf marks a complete card; it goes in last.
    write_file(staging / "card.conf", conf.str());
    fs::create_directories(reader_path(root, reader));
    remove_card(root, reader);
    fs::rename(staging, reader_path(root, reader) / "card");
}

void remove_card(const std::string &root, int reader)
{
    fs::path card = reader_path(root, reader) / "card";
    if (!fs::exists(card))
        return;
    fs::path gone = fs::path(root) / (".removed-" + unique_suffix());
    fs::rename(card, gone);
    std::error_code ec;
    fs::remove_all(gone, ec);
}

void set_mode(const std::string &root, int reader, const std::string &key, const std::string &value)
{
    fs::path p = fail_path(root, reader);
    std::string text;
    if (fs::exists(p))
        text = read_file(p);
    std::istringstream in(text);
    std::ostringstream out;
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key + "=", 0) != 0)
            out << line << "\n";
    out << key << "=" << value << "\n";
    write_file_atomic(p, out.str());
}

void set_failure(const std::string &root, int reader, const std::string &function, CK_RV rv)
{
    std::ostringstream v;
    v << "0x" << std::hex << rv;
    set_mode(root, reader, function, v.str());
}

void clear_failures(const std::string &root, int reader)
{
    std::error_code ec;
    fs::remove(fail_path(root, reader), ec);
}

std::string card_pin(const std::string &root, int reader)
{
    return read_file(reader_path(root, reader) / "card" / "pin");
}

int card_pin_tries_left(const std::string &root, int reader)
{
    fs::path card = reader_path(root, reader) / "card";
    if (fs::exists(card / "pin_tries"))
        return std::stoi(read_file(card / "pin_tries"));
    std::istringstream conf(read_file(card / "card.conf"));
    std::string line;
    while (std::getline(conf, line))
        if (line.rfind("pin_tries_max=", 0) == 0)
            return std::stoi(line.substr(14));
    return 3;
}

byte_string card_certificate(const std::string &root, int reader, const std::string &id_hex)
{
    std::string s = read_file(reader_path(root, reader) / "card" / ("cert-" + id_hex + ".der"));
    return byte_string(s.begin(), s.end());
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

const char *vreader_module_path(void)
{
    const char *env = std::getenv("VAV_VREADER_MODULE");
    return env && *env ? env : VAV_VREADER_MODULE;
}

const char *softhsm_module_path(void)
{
    return "/usr/lib/softhsm/libsofthsm2.so";
}

CK_FUNCTION_LIST_PTR load_module(const char *path)
{
    void *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return nullptr;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST_PTR list = nullptr;
    if (!get || get(&list) != CKR_OK)
        return nullptr;
    return list;
}
