#include "token/card_survey.h"
#include "platform/alloc.h"
#include "platform/module.h"
#include "platform/os_error.h"
#include "platform/text.h"
#include "token/certificate_search.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

static const char VAV_LABEL[] = "VAV-pas";

static bool fail(card_library_survey *library, const char *call, CK_RV rv)
{
    library->failed_call = call;
    library->rv = rv;
    return false;
}

bool card_survey_open(const char *library_name, card_library_survey *library)
{
    memset(library, 0, sizeof *library);
    os_module *module = module_load(library_name);
    if (module == nullptr) {
        os_error_utf8(os_last_error(), library->load_error, sizeof library->load_error);
        return fail(library, "load", CKR_FUNCTION_FAILED);
    }
    module_path(module, library->path, sizeof library->path);
    void *entry = module_symbol(module, "C_GetFunctionList");
    if (entry == nullptr)
        return fail(library, "C_GetFunctionList", CKR_FUNCTION_FAILED);
    CK_FUNCTION_LIST_PTR list = nullptr;
    CK_RV rv = reinterpret_cast<CK_C_GetFunctionList>(entry)(&list);
    if (rv != CKR_OK || list == nullptr)
        return fail(library, "C_GetFunctionList", rv != CKR_OK ? rv : CKR_FUNCTION_FAILED);
    CK_C_INITIALIZE_ARGS args = {};
    args.flags = CKF_OS_LOCKING_OK;
    rv = list->C_Initialize(&args);
    // A library that some other user in this process initialised is usable too.
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return fail(library, "C_Initialize", rv);
    library->list = list;
    rv = list->C_GetInfo(&library->info);
    if (rv != CKR_OK)
        return fail(library, "C_GetInfo", rv);
    rv = list->C_GetSlotList(CK_FALSE, nullptr, &library->slot_count);
    if (rv != CKR_OK)
        return fail(library, "C_GetSlotList", rv);
    return true;
}

void card_survey_close(card_library_survey *library)
{
    if (library->list != nullptr)
        library->list->C_Finalize(nullptr);
    library->list = nullptr;
}

// Objects of class with the given CKA_ID that this session can see.
static CK_RV count_objects(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                           CK_OBJECT_CLASS object_class, unsigned char *id, CK_ULONG id_length,
                           CK_ULONG *found)
{
    *found = 0;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &object_class, sizeof object_class},
                              {CKA_ID, id, id_length}};
    CK_RV rv = list->C_FindObjectsInit(session, pattern, 2);
    if (rv != CKR_OK)
        return rv;
    CK_OBJECT_HANDLE handles[4];
    rv = list->C_FindObjects(session, handles, 4, found);
    CK_RV final_rv = list->C_FindObjectsFinal(session);
    return rv != CKR_OK ? rv : final_rv;
}

// The authentication certificate and what can be seen of its key, on a
// read-only session without a login.
static void survey_certificate(CK_FUNCTION_LIST_PTR list, card_slot_survey *slot)
{
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    unsigned char id[32];
    CK_ULONG private_keys = 0;
    CK_ULONG public_keys = 0;
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    CK_ULONG certificate_room = 0;
    CK_ATTRIBUTE id_attribute = {CKA_ID, id, sizeof id};
    CK_RV rv = list->C_OpenSession(slot->slot_id, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK) {
        slot->failed_call = "C_OpenSession";
        slot->rv = rv;
        return;
    }
    rv = H_FindAuthenticationCertificate(list, session, &certificate);
    if (rv != CKR_OK) {
        slot->failed_call = "H_FindAuthenticationCertificate";
        goto done;
    }
    rv = list->C_GetAttributeValue(session, certificate, &value, 1);
    if (rv != CKR_OK) {
        slot->failed_call = "C_GetAttributeValue";
        goto done;
    }
    // A length the library cannot mean (unavailable, or wrapping the + 1) is
    // refused like a failing call.
    if (value.ulValueLen >= CK_UNAVAILABLE_INFORMATION) {
        rv = CKR_GENERAL_ERROR;
        slot->failed_call = "C_GetAttributeValue";
        goto done;
    }
    certificate_room = value.ulValueLen;
    slot->certificate = static_cast<unsigned char *>(vav_malloc(certificate_room + 1));
    if (slot->certificate == nullptr) {
        rv = CKR_HOST_MEMORY;
        slot->failed_call = "malloc";
        goto done;
    }
    value.pValue = slot->certificate;
    rv = list->C_GetAttributeValue(session, certificate, &value, 1);
    // The second call may not claim more than the room it was given.
    if (rv == CKR_OK && value.ulValueLen > certificate_room)
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK) {
        free(slot->certificate);
        slot->certificate = nullptr;
        slot->failed_call = "C_GetAttributeValue";
        goto done;
    }
    slot->certificate_length = value.ulValueLen;

    // The key search is an extra: its failure leaves KEY_NOT_SEARCHED. The
    // library may not claim more than the room it was given.
    if (list->C_GetAttributeValue(session, certificate, &id_attribute, 1) != CKR_OK ||
        id_attribute.ulValueLen > sizeof id) {
        rv = CKR_OK;
        goto done;
    }
    for (CK_ULONG i = 0; i < id_attribute.ulValueLen; i++)
        snprintf(slot->certificate_id + 2 * i, 3, "%02x", id[i]);
    if (count_objects(list, session, CKO_PRIVATE_KEY, id, id_attribute.ulValueLen, &private_keys) !=
            CKR_OK ||
        count_objects(list, session, CKO_PUBLIC_KEY, id, id_attribute.ulValueLen, &public_keys) !=
            CKR_OK) {
        rv = CKR_OK;
        goto done;
    }
    slot->key = private_keys > 0  ? KEY_PRIVATE_FOUND
                : public_keys > 0 ? KEY_PUBLIC_ONLY
                                  : KEY_NOT_VISIBLE;
    rv = CKR_OK;
done:
    slot->rv = rv;
    list->C_CloseSession(session);
}

bool card_survey_slots(card_library_survey *library, card_slot_survey **slots, size_t *count)
{
    *slots = nullptr;
    *count = 0;
    CK_FUNCTION_LIST_PTR list = library->list;
    CK_SLOT_ID *ids = nullptr;
    card_slot_survey *out = nullptr;
    CK_ULONG n = 0;
    CK_ULONG room = 0;
    CK_RV rv = list->C_GetSlotList(CK_TRUE, nullptr, &n);
    for (;;) {
        if (rv != CKR_OK)
            return fail(library, "C_GetSlotList", rv);
        free(ids);
        ids = nullptr;
        if (n > SIZE_MAX / sizeof *ids - 1)
            return fail(library, "C_GetSlotList", CKR_GENERAL_ERROR);
        room = n > 0 ? n : 1;
        ids = static_cast<CK_SLOT_ID *>(vav_malloc(room * sizeof *ids));
        if (ids == nullptr)
            return fail(library, "malloc", CKR_HOST_MEMORY);
        rv = list->C_GetSlotList(CK_TRUE, ids, &n);
        // The second call may not claim more slots than the room it was given.
        if (rv == CKR_OK && n > room)
            rv = CKR_GENERAL_ERROR;
        if (rv != CKR_BUFFER_TOO_SMALL)
            break;
        rv = CKR_OK;
    }
    if (rv != CKR_OK) {
        free(ids);
        return fail(library, "C_GetSlotList", rv);
    }
    out = static_cast<card_slot_survey *>(vav_calloc(n > 0 ? n : 1, sizeof *out));
    if (out == nullptr) {
        free(ids);
        return fail(library, "malloc", CKR_HOST_MEMORY);
    }
    for (CK_ULONG i = 0; i < n; i++) {
        card_slot_survey *slot = &out[i];
        slot->slot_id = ids[i];
        slot->key = KEY_NOT_SEARCHED;
        slot->rv = list->C_GetSlotInfo(ids[i], &slot->slot);
        if (slot->rv != CKR_OK) {
            slot->failed_call = "C_GetSlotInfo";
            continue;
        }
        slot->rv = list->C_GetTokenInfo(ids[i], &slot->token);
        if (slot->rv != CKR_OK) {
            slot->failed_call = "C_GetTokenInfo";
            continue;
        }
        slot->token_read = true;
        slot->is_vav = memcmp(slot->token.label, VAV_LABEL, sizeof VAV_LABEL - 1) == 0;
        if (slot->is_vav)
            survey_certificate(list, slot);
    }
    free(ids);
    *slots = out;
    *count = n;
    return true;
}

void card_survey_free(card_slot_survey *slots, size_t count)
{
    if (slots == nullptr)
        return;
    for (size_t i = 0; i < count; i++)
        free(slots[i].certificate);
    free(slots);
}
