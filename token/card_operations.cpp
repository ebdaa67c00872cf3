#include "token/card_operations.h"
#include "encoding/base64.h"
#include "platform/alloc.h"
#include "token/certificate_search.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"

#include <cstdlib>
#include <cstring>

// The library takes PINs through non-const pointers but does not write them;
// passing the caller's bytes avoids a copy that would need wiping.
static CK_UTF8CHAR_PTR pin_bytes(const unsigned char *pin)
{
    return const_cast<CK_UTF8CHAR_PTR>(pin);
}

static const char *name_of(CK_RV rv)
{
    return cryptoki_error_name(static_cast<uint32_t>(rv));
}

static void close_session(CK_SESSION_HANDLE session)
{
    report_cryptoki_error(L"C_CloseSession()", function_list->C_CloseSession(session));
}

bool verify_pin(const CK_SLOT_ID *slot, const unsigned char *pin, size_t pin_length,
                const char **failure_name)
{
    *failure_name = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = function_list->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (report_cryptoki_error(L"C_OpenSession()", rv)) {
        rv = function_list->C_Login(session, CKU_USER, pin_bytes(pin), pin_length);
        report_cryptoki_error(L"C_Login()", rv);
    }
    // No C_Logout: the login ends when the service's last session on the token closes.
    if (session != CK_INVALID_HANDLE)
        close_session(session);
    if (rv != CKR_OK) {
        *failure_name = name_of(rv);
        return false;
    }
    return true;
}

bool change_pin(const CK_SLOT_ID *slot, const unsigned char *old_pin, size_t old_length,
                const unsigned char *new_pin, size_t new_length, const char **failure_name)
{
    *failure_name = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // C_SetPIN is allowed only in a read-write session.
    CK_RV rv = function_list->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                            nullptr, &session);
    if (report_cryptoki_error(L"C_OpenSession()", rv)) {
        rv = function_list->C_SetPIN(session, pin_bytes(old_pin), old_length, pin_bytes(new_pin),
                                     new_length);
        report_cryptoki_error(L"C_SetPIN()", rv);
    }
    if (session != CK_INVALID_HANDLE)
        close_session(session);
    if (rv != CKR_OK) {
        *failure_name = name_of(rv);
        return false;
    }
    return true;
}

// Signs each comma-separated Base64 item of input after the first C_Sign has
// set the signature length: the operation started by the caller's C_SignInit
// is still active for the first item. Writes "S" and the Base64 signatures
// into result. Returns CKR_OK, or the failing call's value with *failure_name
// set to "UNKNOWN" for a failure without one.
static CK_RV sign_items(CK_SESSION_HANDLE session, CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key,
                        char *input, size_t input_length, CK_ULONG signature_length, char *result,
                        const char **failure_name)
{
    if (input_length == 0) {
        *failure_name = "UNKNOWN";
        return CKR_OK;
    }
    char *write = result + 1;
    char *item = input;
    char *end = input + input_length;
    for (bool first = true;; first = false) {
        char *comma = static_cast<char *>(memchr(item, ',', static_cast<size_t>(end - item)));
        char *item_end = comma != nullptr ? comma : end;
        char *rest = comma != nullptr ? comma + 1 : end;
        size_t data_length = 0;
        if (!base64_decode_in_place(item, static_cast<size_t>(item_end - item), &data_length)) {
            *failure_name = "UNKNOWN";
            return CKR_OK;
        }
        CK_RV rv;
        if (!first) {
            // Every completed C_Sign ends the operation.
            rv = function_list->C_SignInit(session, mechanism, key);
            if (!report_cryptoki_error(L"C_SignInit()", rv))
                return rv;
        }
        CK_ULONG length = signature_length;
        rv = function_list->C_Sign(session, reinterpret_cast<CK_BYTE_PTR>(item), data_length,
                                   reinterpret_cast<CK_BYTE_PTR>(write), &length);
        if (!report_cryptoki_error(L"C_Sign()", rv))
            return rv;
        if (length > signature_length) {
            // A library that wrote past the room it was given; never trust the text.
            *failure_name = "UNKNOWN";
            return CKR_OK;
        }
        write += base64_encode(reinterpret_cast<unsigned char *>(write), length, write);
        if (rest == end)
            return CKR_OK; // a comma at the very end adds no empty item
        *write++ = ',';
        item = rest;
    }
}

bool sign_with_authentication_key(const CK_SLOT_ID *slot, const unsigned char *pin,
                                  size_t pin_length, char *input, size_t input_length,
                                  char **result, const char **failure_name)
{
    *result = nullptr;
    *failure_name = nullptr;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG signature_length = 0;
    size_t items = 1;
    size_t group_room = 0;
    char *text = nullptr;
    unsigned char empty = 0;
    CK_BYTE_PTR first_byte = input != nullptr ? reinterpret_cast<CK_BYTE_PTR>(input) : &empty;

    CK_RV rv = function_list->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (!report_cryptoki_error(L"C_OpenSession()", rv))
        goto done;
    rv = function_list->C_Login(session, CKU_USER, pin_bytes(pin), pin_length);
    if (!report_cryptoki_error(L"C_Login()", rv))
        goto done;
    rv = H_FindAuthenticationCertificate(function_list, session, &certificate);
    if (!report_cryptoki_error(L"H_FindAuthenticationCertificate()", rv))
        goto done;
    rv = H_FindCertificatePrivateKey(function_list, session, certificate, &key);
    if (!report_cryptoki_error(L"H_FindCertificatePrivateKey()", rv))
        goto done;
    rv = function_list->C_SignInit(session, &mechanism, key);
    if (!report_cryptoki_error(L"C_SignInit()", rv))
        goto done;
    // The length query leaves the operation active for the first item.
    rv = function_list->C_Sign(session, first_byte, 1, nullptr, &signature_length);
    if (!report_cryptoki_error(L"C_Sign() for length check", rv))
        goto done;

    for (size_t i = 0; i < input_length; i++) {
        if (input[i] == ',')
            items++;
    }
    // Per item: the Base64 signature and its comma (or the final NUL); the raw
    // signature is written first at the same place and fits inside its text.
    group_room = base64_encode(nullptr, signature_length, nullptr) + 2;
    text = static_cast<char *>(vav_malloc(group_room * items));
    if (text == nullptr) {
        *failure_name = "CKR_HOST_MEMORY";
        goto done;
    }
    text[0] = 'S';
    text[1] = '\0';
    rv = sign_items(session, &mechanism, key, input, input_length, signature_length, text,
                    failure_name);

done:
    if (rv != CKR_OK || *failure_name != nullptr) {
        if (*failure_name == nullptr)
            *failure_name = name_of(rv);
        free(text);
        text = nullptr;
    }
    if (session != CK_INVALID_HANDLE) {
        // Also after a failed login: the session may be half logged in.
        report_cryptoki_error(L"C_Logout()", function_list->C_Logout(session));
        close_session(session);
    }
    *result = text;
    return *result != nullptr;
}
