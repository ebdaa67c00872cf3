#include "token/enumeration.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/alloc.h"
#include "token/certificate_search.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static const char VAV_LABEL[] = "VAV-pas";

static void close_slot_session(CK_SESSION_HANDLE session)
{
    report_cryptoki_warning("C_CloseSession()", function_list->C_CloseSession(session));
}

// Fills record for one slot; false leaves the slot out (any cause already
// reported). The record's certificate is set only on success.
static bool read_slot(CK_SLOT_ID slot_id, TokenRecord *record)
{
    record->slot_id = slot_id;
    record->certificate = nullptr;
    record->certificate_length = 0;

    CK_RV rv = function_list->C_GetSlotInfo(slot_id, &record->slot);
    if (rv == CKR_TOKEN_NOT_RECOGNIZED || !report_cryptoki_warning("C_GetSlotInfo()", rv))
        return false;
    if ((record->slot.flags & CKF_TOKEN_PRESENT) == 0)
        return false;
    rv = function_list->C_GetTokenInfo(slot_id, &record->token);
    if (rv == CKR_TOKEN_NOT_RECOGNIZED || !report_cryptoki_warning("C_GetTokenInfo()", rv))
        return false;
    if (memcmp(record->token.label, VAV_LABEL, sizeof VAV_LABEL - 1) != 0)
        return false;

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    rv = function_list->C_OpenSession(slot_id, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (!report_cryptoki_warning("C_OpenSession()", rv))
        return false;

    bool ok = false;
    unsigned char *bytes = nullptr;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    CK_ULONG room = 0;
    rv = H_FindAuthenticationCertificate(function_list, session, &certificate);
    if (!report_cryptoki_warning("H_FindAuthenticationCertificate()", rv))
        goto done;
    rv = function_list->C_GetAttributeValue(session, certificate, &value, 1);
    if (!report_cryptoki_warning("C_GetAttributeValue()", rv))
        goto done;
    // At least one byte, so that an empty value is not taken for a failed allocation.
    room = value.ulValueLen;
    bytes = static_cast<unsigned char *>(vav_malloc(room > 0 ? room : 1));
    if (bytes == nullptr) {
        report_event(MSG_OUT_OF_MEMORY);
        goto done;
    }
    value.pValue = bytes;
    value.ulValueLen = room;
    rv = function_list->C_GetAttributeValue(session, certificate, &value, 1);
    if (rv == CKR_OK && value.ulValueLen > room)
        rv = CKR_GENERAL_ERROR; // more than the buffer held: nothing of it is trusted
    if (!report_cryptoki_warning("C_GetAttributeValue()", rv))
        goto done;
    record->certificate = bytes;
    record->certificate_length = value.ulValueLen;
    bytes = nullptr;
    ok = true;
done:
    free(bytes);
    close_slot_session(session);
    return ok;
}

bool get_token_list(CK_BBOOL token_present, TokenRecord **records, uint32_t *count)
{
    *records = nullptr;
    *count = 0;
    CK_ULONG n = 0;
    CK_RV rv = function_list->C_GetSlotList(token_present, nullptr, &n);
    if (!report_cryptoki_error("C_GetSlotList(NULL)", rv))
        return false;

    CK_SLOT_ID *slots = nullptr;
    for (;;) {
        // At least one entry, so that an empty list is not taken for a failed allocation.
        CK_ULONG room = n > 0 ? n : 1;
        if (room > SIZE_MAX / sizeof(TokenRecord)) {
            report_cryptoki_error("C_GetSlotList(NULL)", CKR_GENERAL_ERROR);
            return false;
        }
        slots = static_cast<CK_SLOT_ID *>(vav_malloc(room * sizeof *slots));
        if (slots == nullptr) {
            report_cryptoki_error("malloc()", CKR_HOST_MEMORY);
            return false;
        }
        n = room;
        rv = function_list->C_GetSlotList(token_present, slots, &n);
        // A longer list than the buffer held is a lie, answered like a failure.
        if (rv == CKR_OK && n > room)
            rv = CKR_GENERAL_ERROR;
        if (rv == CKR_OK)
            break;
        free(slots);
        slots = nullptr;
        if (rv != CKR_BUFFER_TOO_SMALL) {
            report_cryptoki_error("C_GetSlotList(non-NULL)", rv);
            return false;
        }
    }

    TokenRecord *list = nullptr;
    uint32_t valid = 0;
    if (n > 0) {
        list = static_cast<TokenRecord *>(vav_malloc(n * sizeof *list));
        if (list == nullptr) {
            report_cryptoki_error("malloc()", CKR_HOST_MEMORY);
            free(slots);
            return false;
        }
    }
    // A skipped slot leaves its record to the next slot: the good ones stay
    // together at the front, in slot order.
    for (CK_ULONG i = 0; i < n; i++) {
        if (read_slot(slots[i], &list[valid]))
            valid++;
    }
    free(slots);
    *records = list;
    *count = valid;
    return true;
}

void free_token_records(TokenRecord *records, uint32_t count)
{
    if (records == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(records[i].certificate);
    free(records);
}

bool wait_for_slot_event(CK_SLOT_ID *slot)
{
    CK_RV rv = function_list->C_WaitForSlotEvent(0, slot, nullptr);
    return report_cryptoki_error("C_WaitForSlotEvent()", rv);
}

bool query_slot(const CK_SLOT_ID *slot, TokenRecord *record, const char **failure_name)
{
    *failure_name = nullptr;
    memset(record, 0, sizeof *record);
    record->slot_id = *slot;
    record->certificate = nullptr;

    CK_RV rv = function_list->C_GetSlotInfo(*slot, &record->slot);
    if (!report_cryptoki_error("C_GetSlotInfo()", rv)) {
        *failure_name = cryptoki_error_name(static_cast<uint32_t>(rv));
        return false;
    }
    if ((record->slot.flags & CKF_TOKEN_PRESENT) == 0) {
        *failure_name = "UNKNOWN";
        return false;
    }
    rv = function_list->C_GetTokenInfo(*slot, &record->token);
    if (!report_cryptoki_warning("C_GetTokenInfo()", rv)) {
        *failure_name = cryptoki_error_name(static_cast<uint32_t>(rv));
        return false;
    }
    return true;
}
