// Finding a card's certificate by the keyUsage extension of its X.509 value,
// and the private key that belongs to it (the DER walker is in token/der.h).
// The searches run on a session that the caller opened and closes; they report
// nothing and return the CK_RV for the caller to report.
#pragma once
#include "token/cryptoki.h"
#include <cstddef>
#include <cstdint>

// Key-usage mask: bit k is bit k of the KeyUsage BIT STRING (digitalSignature = 0x0001).
constexpr uint16_t KEY_USAGE_DIGITAL_SIGNATURE = 0x0001;
constexpr uint16_t KEY_USAGE_NON_REPUDIATION = 0x0002;
constexpr uint16_t KEY_USAGE_KEY_ENCIPHERMENT = 0x0004;
constexpr uint16_t KEY_USAGE_KEY_CERT_SIGN = 0x0020;
constexpr uint16_t KEY_USAGE_CRL_SIGN = 0x0040;

// Reads the KeyUsage extension of a DER certificate into *mask. False when the
// certificate has none or it cannot be read.
bool get_certificate_key_usage(const uint8_t *certificate, size_t length, uint16_t *mask);

// The first certificate object whose key usage holds every bit of wanted and
// none of excluded. CKR_FUNCTION_FAILED when none qualifies; the library's own
// value when one of its calls fails (the find operation may then still be
// active: closing the session ends it).
CK_RV H_FindCertificateByKeyUsage(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE_PTR certificate, uint16_t wanted,
                                  uint16_t excluded);
CK_RV H_FindAuthenticationCertificate(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE_PTR certificate);
// The same search, handing over the certificate's DER value that it read to
// judge the certificate (malloc'ed, never empty on CKR_OK; the caller frees it).
CK_RV H_FindAuthenticationCertificateValue(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                           CK_OBJECT_HANDLE_PTR certificate, uint8_t **value,
                                           CK_ULONG *length);
CK_RV H_FindNonRepudiationCertificate(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE_PTR certificate);
CK_RV H_FindEncryptionCertificate(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE_PTR certificate);

// The one RSA private key with the certificate's CKA_ID (needs a logged-in
// session). CKR_FUNCTION_FAILED unless exactly one matches.
CK_RV H_FindCertificatePrivateKey(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE certificate, CK_OBJECT_HANDLE_PTR key);
