// SoftHSM2 tokens made for the card access tests: a private token directory,
// tokens initialised with softhsm2-util, and keys and certificates made with
// OpenSSL and put on the tokens through the service's own binding.
#pragma once
#include "token/cryptoki_binding.h"

#include <openssl/evp.h>
#include <string>
#include <vector>

typedef std::vector<uint8_t> bytes;

constexpr const char *USER_PIN = "1234";
constexpr const char *SO_PIN = "12345678";
constexpr const char *SOFTHSM_LIBRARY = "/usr/lib/softhsm/libsofthsm2.so";

// A fresh token directory and configuration (SOFTHSM2_CONF), and one token per
// label. Call before the library is initialised.
void softhsm_setup(const std::vector<std::string> &labels);

// Points the service's configuration (VESKANVAV_CONFIG) at a file holding
// the given lines; the directory of softhsm_setup, or a new one.
void write_service_config(const std::string &lines);

// The slot whose token label (blank padding removed) is label, in the
// test's bound library.
CK_SLOT_ID slot_of(const cryptoki_module *cards, const std::string &label);

// One RSA key shared by all cards (key generation is slow).
EVP_PKEY *test_key(void);

// A self-signed certificate for key with the given keyUsage text, e.g.
// "critical,digitalSignature" or "nonRepudiation".
bytes make_certificate(EVP_PKEY *key, const char *key_usage);

// Puts a certificate / an RSA private key on the token in slot, with CKA_ID id.
void put_certificate(const cryptoki_module *cards, CK_SLOT_ID slot, const bytes &der, uint8_t id);
void put_private_key(const cryptoki_module *cards, CK_SLOT_ID slot, EVP_PKEY *key, uint8_t id);

std::string base64_of(const bytes &data);
bytes from_base64(const std::string &text);

// True when signature is the RSA PKCS#1 v1.5 signature of data by key.
bool signature_verifies(EVP_PKEY *key, const bytes &data, const bytes &signature);

// The Base64 signatures of a signing result: "S" and texts separated by commas.
std::vector<std::string> signatures_of(const std::string &result);
