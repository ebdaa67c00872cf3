// Test fixtures for the virtual card reader (tools/vreader): reader roots, cards
// with RSA-2048 keys and X.509 certificates, failure modes, and signature
// checks. Key material comes from OpenSSL on Linux and from mbedTLS in the
// Windows build (no OpenSSL there); both cache their keys on disk.
//
// Every function throws std::runtime_error when the file system or OpenSSL
// fails; GoogleTest reports that as a failure of the calling test.
//
// Card directory layout, as the module reads it (see tools/vreader/README.md):
//   ROOT/readers                 number of readers (default 2); slot id = reader index
//   ROOT/fail                    module-wide failures and modes (key=value lines)
//   ROOT/trace                   if present, the module appends timing lines to it
//   ROOT/readerN/fail            failures for slot N, kept across card changes
//   ROOT/readerN/card/           the inserted card (renamed in whole)
//       card.conf, pin, pin_tries, cert-<hexid>.der, key-<hexid>.der, fail
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "token/cryptoki.h"

typedef std::vector<uint8_t> byte_string;

// X.509 KeyUsage bits, in the same numbering as the service's key-usage mask.
enum : unsigned {
    ku_digital_signature = 0x0001,
    ku_non_repudiation = 0x0002,
    ku_key_encipherment = 0x0004,
    ku_data_encipherment = 0x0008,
    ku_key_agreement = 0x0010,
    ku_key_cert_sign = 0x0020,
    ku_crl_sign = 0x0040,
    ku_encipher_only = 0x0080,
    ku_decipher_only = 0x0100,
};

// The six key-usage variants a VAV card's certificates come in.
struct key_usage_variant {
    const char *name;
    unsigned key_usage;
    bool has_key_usage;
    bool authentication; // qualifies as the authentication certificate
};
extern const key_usage_variant key_usage_variants[6];

struct cert_spec {
    std::string id_hex = "01"; // CKA_ID of the certificate and its key, in hex
    unsigned key_usage = ku_digital_signature;
    bool has_key_usage = true; // false: no keyUsage extension at all
    bool critical = true;      // keyUsage marked critical
    int key_index = -1;        // which cached test key; -1: the position in the list
    int key_copies = 1;        // private keys with this CKA_ID (0: none, 2: ambiguous)
    byte_string der;           // if set, stored as the certificate value as it is
    std::string label;         // CKA_LABEL of the certificate, optional
};

struct card_spec {
    std::string label = "VAV-pas 00042"; // blank-padded to 32 by the module
    std::string serial = "00042";
    std::string pin = "1234";
    int pin_tries_max = 3;
    int pin_tries_left = -1; // -1: all tries left
    std::vector<cert_spec> certs = {cert_spec()};
    // Further card.conf keys: token_flags, slot_flags, model, manufacturer,
    // hardware_version=1.2, min_pin_len, max_sessions, ... (README.md).
    std::vector<std::pair<std::string, std::string>> conf;
};

// A fresh empty directory under the system's temp directory.
std::string make_temp_dir(const std::string &tag);
void remove_dir(const std::string &dir);

// A reader root with empty readers (reader0 .. reader<readers-1>).
void make_reader_root(const std::string &root, int readers = 2);

// Builds the card beside the readers and renames it into ROOT/reader<reader>/card,
// so the module never sees half a card. A card already there is removed first.
void insert_card(const std::string &root, int reader, const card_spec &spec);
void remove_card(const std::string &root, int reader);

// Makes `function` return `rv` for the reader's slot (reader >= 0) or module-wide
// (reader < 0). `function` is a Cryptoki name ("C_Login"), optionally with
// "(NULL)" or "(buf)" for only the size query or only the real call of
// C_GetSlotList, C_GetAttributeValue and C_Sign.
void set_failure(const std::string &root, int reader, const std::string &function, CK_RV rv);
// Other key=value modes in the same file: "slow_sign_ms" (reader or root),
// "grow_slot_list" (root: each of the next N C_GetSlotList calls sees one more reader).
void set_mode(const std::string &root, int reader, const std::string &key,
              const std::string &value);
void clear_failures(const std::string &root, int reader);

// What the module wrote back.
std::string card_pin(const std::string &root, int reader);
int card_pin_tries_left(const std::string &root, int reader);

// The DER certificate that insert_card stored for a CKA_ID.
byte_string card_certificate(const std::string &root, int reader, const std::string &id_hex = "01");

// Key material, for modules that are filled over PKCS#11 (SoftHSM2).
struct rsa_key_parts {
    byte_string modulus, public_exponent, private_exponent, prime1, prime2, exponent1, exponent2,
        coefficient;
};
struct test_credential {
    byte_string cert_der;
    byte_string key_der; // PKCS#1 RSAPrivateKey
    rsa_key_parts parts;
};
// A certificate for `subject` with the given key usage over cached test key
// `key_index` (RSA-2048, made once and kept on disk for later test runs).
test_credential make_credential(const std::string &subject, const cert_spec &spec, int key_index);

// True when `sig` is a PKCS#1 v1.5 type 1 signature of the raw `data` (no
// DigestInfo) by the key of the certificate.
bool verify_signature(const byte_string &cert_der, const byte_string &data, const byte_string &sig);

// Reads a certificate: its keyUsage mask (false when it has no keyUsage
// extension or does not parse) and its DER subject Name (empty on failure).
bool certificate_key_usage(const byte_string &cert_der, unsigned &mask);
byte_string certificate_subject(const byte_string &cert_der);

// Paths of the two real PKCS#11 modules used by the tests.
const char *vreader_module_path(void);
const char *softhsm_module_path(void); // null where SoftHSM2 is not available

// An absolute Unix path as this OS's file API takes it: unchanged on Linux,
// on drive Z: under Wine (where the module reads Unix paths the same way).
std::string os_path(const std::string &unix_path);

// Sets an environment variable of this process (e.g. VREADER_ROOT before C_Initialize).
void set_env(const char *name, const std::string &value);

// Loads a module (LoadLibrary / dlopen) and returns its function list (never unloaded); null on
// failure.
CK_FUNCTION_LIST_PTR load_module(const char *path);
