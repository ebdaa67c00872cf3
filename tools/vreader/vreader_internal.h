// Pieces of the virtual card reader module that differ per OS or wrap mbedTLS.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "token/cryptoki.h"

// Directory that holds the loaded module file, with a trailing separator; empty
// when it cannot be found.
std::string vreader_module_dir(void);

// Turns a path given in the environment or a config file into one the OS file
// API accepts (under Wine an absolute Unix path becomes a Z: path).
std::string vreader_native_path(const std::string &path);

// Reads the modulus and public exponent (big-endian, no leading zeros) of an
// RSA private key in PKCS#1 or PKCS#8 DER. False when it is no RSA key.
bool vreader_rsa_public_parts(const std::vector<uint8_t> &key_der, std::vector<uint8_t> &modulus,
                              std::vector<uint8_t> &exponent);

// The PKCS#1 v1.5 type 1 block of k bytes over the raw data (no DigestInfo):
// 00 01 FF..FF 00 data. The caller checks that len + 11 <= k.
std::vector<uint8_t> vreader_pkcs1_block(size_t k, const uint8_t *data, size_t len);

// PKCS#1 v1.5 type 1 signature over the raw data (no DigestInfo). sig receives
// exactly the modulus length. Returns CKR_OK, CKR_DATA_LEN_RANGE or CKR_DEVICE_ERROR.
CK_RV vreader_rsa_sign_raw(const std::vector<uint8_t> &key_der, const uint8_t *data, size_t len,
                           std::vector<uint8_t> &sig);

// Change notification for the reader directories, so that the module can keep
// the small files that every call reads in memory (inotify on Linux). Where
// the OS gives none, open answers nullptr and every read goes to the disk.
// Callers hold the module lock; the module closes what it opened.
struct vreader_watch;
vreader_watch *vreader_watch_open(void);
void vreader_watch_close(vreader_watch *watch);
// Watches a directory's entries, the bytes of its files and the directory
// itself going away. False when it cannot.
bool vreader_watch_add(vreader_watch *watch, const std::string &dir);
// True when anything watched changed since the last call, or when a change
// may have been missed.
bool vreader_watch_changed(vreader_watch *watch);
