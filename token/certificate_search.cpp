#include "token/certificate_search.h"
#include "platform/alloc.h"

#include <cstdlib>

// Reads one attribute of an object into a new buffer (length query, then the
// value). On CKR_OK the caller frees *value (null when the value is empty).
static CK_RV read_attribute(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                            CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type, uint8_t **value,
                            CK_ULONG *length)
{
    *value = nullptr;
    *length = 0;
    CK_ATTRIBUTE attribute = {type, nullptr, 0};
    CK_RV rv = list->C_GetAttributeValue(session, object, &attribute, 1);
    if (rv != CKR_OK)
        return rv;
    if (attribute.ulValueLen == 0)
        return CKR_OK;
    // A library gives this length only with a failure (a sensitive or unknown
    // attribute); with CKR_OK it is a lie, not a size to allocate.
    if (attribute.ulValueLen == CK_UNAVAILABLE_INFORMATION)
        return CKR_GENERAL_ERROR;
    CK_ULONG room = attribute.ulValueLen;
    uint8_t *buffer = static_cast<uint8_t *>(vav_malloc(room));
    if (buffer == nullptr)
        return CKR_HOST_MEMORY;
    attribute.pValue = buffer;
    rv = list->C_GetAttributeValue(session, object, &attribute, 1);
    // A longer value than the buffer held is a lie, answered like a failure.
    if (rv == CKR_OK && attribute.ulValueLen > room)
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        free(buffer);
        return rv;
    }
    *value = buffer;
    *length = attribute.ulValueLen;
    return CKR_OK;
}

// The search behind the H_Find...Certificate functions; when kept_value is
// given, the value of the certificate found is handed over there (the caller
// frees it) instead of being freed.
static CK_RV find_by_key_usage(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                               CK_OBJECT_HANDLE_PTR certificate, uint16_t wanted, uint16_t excluded,
                               uint8_t **kept_value, CK_ULONG *kept_length)
{
    CK_OBJECT_CLASS certificate_class = CKO_CERTIFICATE;
    CK_BBOOL on_token = CK_TRUE;
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &certificate_class, sizeof certificate_class},
        {CKA_TOKEN, &on_token, sizeof on_token},
    };
    CK_RV rv = list->C_FindObjectsInit(session, search, 2);
    if (rv != CKR_OK)
        return rv;
    for (;;) {
        CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        rv = list->C_FindObjects(session, &object, 1, &found);
        if (rv == CKR_OK && found > 1)
            rv = CKR_GENERAL_ERROR; // more objects than asked for: a lie
        if (rv != CKR_OK)
            return rv;
        if (found == 0) {
            list->C_FindObjectsFinal(session);
            return CKR_FUNCTION_FAILED;
        }
        uint8_t *value = nullptr;
        CK_ULONG length = 0;
        rv = read_attribute(list, session, object, CKA_VALUE, &value, &length);
        if (rv != CKR_OK)
            return rv;
        uint16_t mask = 0;
        bool fits = value != nullptr && get_certificate_key_usage(value, length, &mask) &&
                    (mask & wanted) == wanted && (mask & excluded) == 0;
        if (fits && kept_value != nullptr) {
            *kept_value = value;
            *kept_length = length;
            value = nullptr;
        }
        free(value);
        if (fits) {
            list->C_FindObjectsFinal(session);
            *certificate = object;
            return CKR_OK;
        }
    }
}

CK_RV H_FindCertificateByKeyUsage(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE_PTR certificate, uint16_t wanted,
                                  uint16_t excluded)
{
    return find_by_key_usage(list, session, certificate, wanted, excluded, nullptr, nullptr);
}

// Digital signature, and none of the uses of the other certificates of a card.
constexpr uint16_t AUTHENTICATION_EXCLUDED =
    KEY_USAGE_NON_REPUDIATION | KEY_USAGE_KEY_CERT_SIGN | KEY_USAGE_CRL_SIGN;

CK_RV H_FindAuthenticationCertificateValue(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                           CK_OBJECT_HANDLE_PTR certificate, uint8_t **value,
                                           CK_ULONG *length)
{
    *value = nullptr;
    *length = 0;
    return find_by_key_usage(list, session, certificate, KEY_USAGE_DIGITAL_SIGNATURE,
                             AUTHENTICATION_EXCLUDED, value, length);
}

CK_RV H_FindAuthenticationCertificate(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE_PTR certificate)
{
    return H_FindCertificateByKeyUsage(list, session, certificate, KEY_USAGE_DIGITAL_SIGNATURE,
                                       AUTHENTICATION_EXCLUDED);
}

CK_RV H_FindNonRepudiationCertificate(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                      CK_OBJECT_HANDLE_PTR certificate)
{
    return H_FindCertificateByKeyUsage(list, session, certificate, KEY_USAGE_NON_REPUDIATION,
                                       KEY_USAGE_KEY_CERT_SIGN | KEY_USAGE_CRL_SIGN);
}

CK_RV H_FindEncryptionCertificate(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE_PTR certificate)
{
    return H_FindCertificateByKeyUsage(list, session, certificate, KEY_USAGE_KEY_ENCIPHERMENT,
                                       KEY_USAGE_DIGITAL_SIGNATURE | KEY_USAGE_NON_REPUDIATION |
                                           KEY_USAGE_KEY_CERT_SIGN | KEY_USAGE_CRL_SIGN);
}

CK_RV H_FindCertificatePrivateKey(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                                  CK_OBJECT_HANDLE certificate, CK_OBJECT_HANDLE_PTR key)
{
    uint8_t *id = nullptr;
    CK_ULONG id_length = 0;
    CK_RV rv = read_attribute(list, session, certificate, CKA_ID, &id, &id_length);
    if (rv != CKR_OK)
        return rv;
    CK_BBOOL on_token = CK_TRUE;
    CK_KEY_TYPE key_type = CKK_RSA;
    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {
        {CKA_TOKEN, &on_token, sizeof on_token},
        {CKA_KEY_TYPE, &key_type, sizeof key_type},
        {CKA_CLASS, &key_class, sizeof key_class},
        {CKA_ID, id, id_length},
    };
    CK_OBJECT_HANDLE first = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE second = CK_INVALID_HANDLE;
    CK_ULONG found = 0;
    rv = list->C_FindObjectsInit(session, search, 4);
    if (rv != CKR_OK)
        goto done;
    rv = list->C_FindObjects(session, &first, 1, &found);
    if (rv == CKR_OK && found > 1)
        rv = CKR_GENERAL_ERROR; // more objects than asked for: a lie
    if (rv != CKR_OK)
        goto done;
    if (found != 1) {
        list->C_FindObjectsFinal(session);
        rv = CKR_FUNCTION_FAILED;
        goto done;
    }
    // Exactly one key may match: with a second one the choice would be
    // arbitrary, and a search that fails here has not shown there is none.
    found = 0;
    rv = list->C_FindObjects(session, &second, 1, &found);
    list->C_FindObjectsFinal(session);
    if (rv == CKR_OK && found > 1)
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK)
        goto done;
    if (found != 0) {
        rv = CKR_FUNCTION_FAILED;
        goto done;
    }
    *key = first;
done:
    free(id);
    return rv;
}
