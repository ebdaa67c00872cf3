#include "token/card_operations.h"
#include "platform/alloc.h"
#include "token/certificate_search.h"
#include "token/cryptoki_errors.h"

#include <cstdint>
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

// Notes a failed call as the one that ended the operation; true for CKR_OK.
static bool step(card_failures *failures, const char *call, CK_RV rv)
{
    if (rv == CKR_OK)
        return true;
    failures->ended = {call, rv};
    return false;
}

static void close_session(const cryptoki_module *module, CK_SESSION_HANDLE session,
                          card_failures *failures)
{
    CK_RV rv = module->functions->C_CloseSession(session);
    if (rv != CKR_OK)
        failures->close = {"C_CloseSession()", rv};
}

// Ends a login before its session closes: a middleware may keep the card's
// login after the last session, open to every program on the workstation. Its
// failure changes nothing of the command's outcome.
static void log_out(const cryptoki_module *module, CK_SESSION_HANDLE session,
                    card_failures *failures)
{
    CK_RV rv = module->functions->C_Logout(session);
    if (rv != CKR_OK)
        failures->logout = {"C_Logout()", rv};
}

bool verify_pin(const cryptoki_module *module, const CK_SLOT_ID *slot, const unsigned char *pin,
                size_t pin_length, card_failures *failures, const char **failure_name)
{
    *failure_name = nullptr;
    *failures = {};
    CK_FUNCTION_LIST_PTR functions = module->functions;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_RV rv = functions->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (step(failures, "C_OpenSession()", rv)) {
        rv = functions->C_Login(session, CKU_USER, pin_bytes(pin), pin_length);
        if (step(failures, "C_Login()", rv))
            log_out(module, session, failures);
    }
    if (session != CK_INVALID_HANDLE)
        close_session(module, session, failures);
    if (rv != CKR_OK) {
        *failure_name = name_of(rv);
        return false;
    }
    return true;
}

bool change_pin(const cryptoki_module *module, const CK_SLOT_ID *slot, const unsigned char *old_pin,
                size_t old_length, const unsigned char *new_pin, size_t new_length,
                card_failures *failures, const char **failure_name)
{
    *failure_name = nullptr;
    *failures = {};
    CK_FUNCTION_LIST_PTR functions = module->functions;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // C_SetPIN is allowed only in a read-write session.
    CK_RV rv = functions->C_OpenSession(*slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                        nullptr, &session);
    if (step(failures, "C_OpenSession()", rv)) {
        rv = functions->C_SetPIN(session, pin_bytes(old_pin), old_length, pin_bytes(new_pin),
                                 new_length);
        step(failures, "C_SetPIN()", rv);
    }
    if (session != CK_INVALID_HANDLE)
        close_session(module, session, failures);
    if (rv != CKR_OK) {
        *failure_name = name_of(rv);
        return false;
    }
    return true;
}

// Signs each item of input after the first C_Sign has set the signature
// length: the operation started by the caller's C_SignInit is still active for
// the first item. Fills result->signatures, whose room holds signature_length
// bytes per item. Returns CKR_OK, or the failing call's value (CKR_GENERAL_ERROR
// for a library that answers a longer signature than the room it was given)
// with *failure_name set to "UNKNOWN" for a failure without one.
static CK_RV sign_items(CK_FUNCTION_LIST_PTR functions, CK_SESSION_HANDLE session,
                        CK_MECHANISM *mechanism, CK_OBJECT_HANDLE key, const sign_input *input,
                        CK_ULONG signature_length, signature_list *result, card_failures *failures,
                        const char **failure_name)
{
    if (input->count == 0) {
        *failure_name = "UNKNOWN";
        return CKR_OK;
    }
    unsigned char *write = reinterpret_cast<unsigned char *>(result->signatures + input->count);
    for (bool first = true;; first = false) {
        unsigned char *item = nullptr;
        size_t data_length = 0;
        bool more = false;
        if (!input->next(input->state, &item, &data_length, &more)) {
            *failure_name = "UNKNOWN";
            return CKR_OK;
        }
        CK_RV rv;
        if (!first) {
            // Every completed C_Sign ends the operation.
            rv = functions->C_SignInit(session, mechanism, key);
            if (!step(failures, "C_SignInit()", rv))
                return rv;
        }
        CK_ULONG length = signature_length;
        rv = functions->C_Sign(session, item, data_length, write, &length);
        // A longer signature than the room it was given is a lie; nothing of
        // it is trusted.
        if (rv == CKR_OK && length > signature_length)
            rv = CKR_GENERAL_ERROR;
        if (!step(failures, "C_Sign()", rv))
            return rv;
        result->signatures[result->count++] = {write, length};
        write += signature_length;
        if (!more)
            return CKR_OK;
    }
}

bool sign_with_authentication_key(const cryptoki_module *module, const CK_SLOT_ID *slot,
                                  const unsigned char *pin, size_t pin_length,
                                  const sign_input *input, signature_list *result,
                                  card_failures *failures, const char **failure_name)
{
    *result = {nullptr, 0};
    *failure_name = nullptr;
    *failures = {};
    CK_FUNCTION_LIST_PTR functions = module->functions;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG signature_length = 0;
    size_t items = input->count > 0 ? input->count : 1;
    signature_list list = {nullptr, 0};
    // The length query signs nothing; it only needs a byte to point at.
    unsigned char first_byte = 0;

    bool logged_in = false;

    CK_RV rv = functions->C_OpenSession(*slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (!step(failures, "C_OpenSession()", rv))
        goto done;
    rv = functions->C_Login(session, CKU_USER, pin_bytes(pin), pin_length);
    if (!step(failures, "C_Login()", rv))
        goto done;
    logged_in = true;
    rv = H_FindAuthenticationCertificate(functions, session, &certificate);
    if (!step(failures, "H_FindAuthenticationCertificate()", rv))
        goto done;
    rv = H_FindCertificatePrivateKey(functions, session, certificate, &key);
    if (!step(failures, "H_FindCertificatePrivateKey()", rv))
        goto done;
    rv = functions->C_SignInit(session, &mechanism, key);
    if (!step(failures, "C_SignInit()", rv))
        goto done;
    // The length query leaves the operation active for the first item.
    rv = functions->C_Sign(session, &first_byte, 1, nullptr, &signature_length);
    // A length for which the block's size would wrap is a lie, answered like a failure.
    if (rv == CKR_OK && signature_length > (SIZE_MAX / items) - sizeof(byte_range))
        rv = CKR_GENERAL_ERROR;
    if (!step(failures, "C_Sign() for length check", rv))
        goto done;

    // One block: the list's entries, then the room of one signature per item.
    list.signatures =
        static_cast<byte_range *>(vav_malloc(items * (sizeof(byte_range) + signature_length)));
    if (list.signatures == nullptr) {
        *failure_name = "CKR_HOST_MEMORY";
        goto done;
    }
    rv = sign_items(functions, session, &mechanism, key, input, signature_length, &list, failures,
                    failure_name);

done:
    if (rv != CKR_OK || *failure_name != nullptr) {
        if (*failure_name == nullptr)
            *failure_name = name_of(rv);
        free(list.signatures);
        list = {nullptr, 0};
    }
    if (logged_in)
        log_out(module, session, failures);
    if (session != CK_INVALID_HANDLE)
        close_session(module, session, failures);
    *result = list;
    return result->signatures != nullptr;
}
