/*
 * Reads, without a PIN, the library's description with its slot count, and whether the key behind
 * a slot's authentication certificate can be seen. card_library_info stops at the first failing
 * call and names it in *failed_call. card_key_visibility opens its own read-only session, finds
 * the authentication certificate through certificate_search, reads its CKA_ID into a 32-byte
 * buffer and into hex text, then counts private and then public key objects carrying that CKA_ID.
 * Any failing step leaves KEY_NOT_SEARCHED, and once the session has opened it is closed on every
 * path.
 */
#include "token/card_survey.h"
#include "token/certificate_search.h"

#include <cstdio>

CK_RV card_library_info(const cryptoki_module *module, CK_INFO *info, CK_ULONG *slot_count,
                        const char **failed_call)
{
    *failed_call = nullptr;
    *slot_count = 0;
    // C_GetInfo comes first; when it fails, *slot_count keeps the 0 set above.
    CK_RV rv = module->functions->C_GetInfo(info);
    if (rv != CKR_OK) {
        *failed_call = "C_GetInfo";
        return rv;
    }
    // A null list asks only for the count, and CK_FALSE counts every slot, with or without a card
    // in it.
    rv = module->functions->C_GetSlotList(CK_FALSE, nullptr, slot_count);
    if (rv != CKR_OK)
        *failed_call = "C_GetSlotList";
    return rv;
}

// Objects of class with the given CKA_ID that this session can see.
static CK_RV count_objects(CK_FUNCTION_LIST_PTR list, CK_SESSION_HANDLE session,
                           CK_OBJECT_CLASS object_class, unsigned char *id, CK_ULONG id_length,
                           CK_ULONG *found)
{
    *found = 0;
    CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &object_class, sizeof object_class},
                              {CKA_ID, id, id_length}};
    // An object must match both entries, class and CKA_ID, to be found.
    CK_RV rv = list->C_FindObjectsInit(session, pattern, 2);
    if (rv != CKR_OK)
        return rv;
    // Room for 4 handles in a single call: callers only test the count against zero, so more
    // matches are never fetched.
    CK_OBJECT_HANDLE handles[4];
    rv = list->C_FindObjects(session, handles, 4, found);
    // Ends the find operation even after C_FindObjects failed, so the session can start another
    // search; that earlier failure is the one returned.
    CK_RV final_rv = list->C_FindObjectsFinal(session);
    return rv != CKR_OK ? rv : final_rv;
}

key_visibility card_key_visibility(const cryptoki_module *module, CK_SLOT_ID slot,
                                   char certificate_id[65])
{
    CK_FUNCTION_LIST_PTR list = module->functions;
    // Emptied first, so that every early return leaves an empty text.
    certificate_id[0] = '\0';
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    // 32 bytes of CKA_ID give at most 64 hex digits, plus the terminator, in the 65-char buffer.
    unsigned char id[32];
    CK_ATTRIBUTE id_attribute = {CKA_ID, id, sizeof id};
    CK_ULONG private_keys = 0;
    CK_ULONG public_keys = 0;
    // Stays KEY_NOT_SEARCHED unless both counts succeed.
    key_visibility key = KEY_NOT_SEARCHED;
    if (list->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return KEY_NOT_SEARCHED;
    // The library may not claim more than the room it was given.
    if (H_FindAuthenticationCertificate(list, session, &certificate) != CKR_OK ||
        list->C_GetAttributeValue(session, certificate, &id_attribute, 1) != CKR_OK ||
        id_attribute.ulValueLen > sizeof id)
        goto done;
    // Each byte writes two digits and a terminator at 2*i, and the next byte overwrites that
    // terminator; for example, bytes 0A 1B 2C give "0a1b2c", ended at index 6. An empty CKA_ID
    // leaves the text empty.
    for (CK_ULONG i = 0; i < id_attribute.ulValueLen; i++)
        snprintf(certificate_id + 2 * i, 3, "%02x", id[i]);
    if (count_objects(list, session, CKO_PRIVATE_KEY, id, id_attribute.ulValueLen, &private_keys) !=
            CKR_OK ||
        count_objects(list, session, CKO_PUBLIC_KEY, id, id_attribute.ulValueLen, &public_keys) !=
            CKR_OK)
        goto done;
    // A visible private key wins even when a public key with the same CKA_ID is also seen.
    key = private_keys > 0  ? KEY_PRIVATE_FOUND
          : public_keys > 0 ? KEY_PUBLIC_ONLY
                            : KEY_NOT_VISIBLE;
done:
    // Reached only after C_OpenSession succeeded, so session is a real handle here.
    list->C_CloseSession(session);
    return key;
}
