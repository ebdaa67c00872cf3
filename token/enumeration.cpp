#include "token/enumeration.h"
#include "encoding/base64.h"
#include "encoding/token_json.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/alloc.h"
#include "token/certificate_search.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"

#include <cstdlib>
#include <cstring>

static const char VAV_LABEL[] = "VAV-pas";

static void close_slot_session(CK_SESSION_HANDLE session)
{
    report_cryptoki_warning(L"C_CloseSession()", function_list->C_CloseSession(session));
}

// Fills record for one slot; false leaves the slot out (any cause already
// reported). The record's public_key is set only on success.
static bool read_slot(CK_SLOT_ID slot_id, TokenRecord *record)
{
    record->slot_id = slot_id;
    record->public_key = nullptr;

    CK_RV rv = function_list->C_GetSlotInfo(slot_id, &record->slot);
    if (rv == CKR_TOKEN_NOT_RECOGNIZED || !report_cryptoki_warning(L"C_GetSlotInfo()", rv))
        return false;
    if ((record->slot.flags & CKF_TOKEN_PRESENT) == 0)
        return false;
    rv = function_list->C_GetTokenInfo(slot_id, &record->token);
    if (rv == CKR_TOKEN_NOT_RECOGNIZED || !report_cryptoki_warning(L"C_GetTokenInfo()", rv))
        return false;
    if (memcmp(record->token.label, VAV_LABEL, sizeof VAV_LABEL - 1) != 0)
        return false;

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    rv = function_list->C_OpenSession(slot_id, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (!report_cryptoki_warning(L"C_OpenSession()", rv))
        return false;

    bool ok = false;
    char *text = nullptr;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    rv = H_FindAuthenticationCertificate(function_list, session, &certificate);
    if (!report_cryptoki_warning(L"H_FindAuthenticationCertificate()", rv))
        goto done;
    rv = function_list->C_GetAttributeValue(session, certificate, &value, 1);
    if (!report_cryptoki_warning(L"C_GetAttributeValue()", rv))
        goto done;
    // Room for the Base64 text, which is encoded over the raw value in place.
    text = static_cast<char *>(vav_malloc(base64_encode(nullptr, value.ulValueLen, nullptr) + 1));
    if (text == nullptr) {
        report_event(MSG_OUT_OF_MEMORY);
        goto done;
    }
    value.pValue = text;
    rv = function_list->C_GetAttributeValue(session, certificate, &value, 1);
    if (!report_cryptoki_warning(L"C_GetAttributeValue()", rv))
        goto done;
    base64_encode(reinterpret_cast<unsigned char *>(text), value.ulValueLen, text);
    record->public_key = text;
    text = nullptr;
    ok = true;
done:
    free(text);
    close_slot_session(session);
    return ok;
}

bool get_token_list(CK_BBOOL token_present, TokenRecord **records, uint32_t *count)
{
    *records = nullptr;
    *count = 0;
    CK_ULONG n = 0;
    CK_RV rv = function_list->C_GetSlotList(token_present, nullptr, &n);
    if (!report_cryptoki_error(L"C_GetSlotList(NULL)", rv))
        return false;

    CK_SLOT_ID *slots = nullptr;
    for (;;) {
        // At least one entry, so that an empty list is not taken for a failed allocation.
        slots = static_cast<CK_SLOT_ID *>(vav_malloc((n > 0 ? n : 1) * sizeof *slots));
        if (slots == nullptr) {
            report_cryptoki_error(L"malloc()", CKR_HOST_MEMORY);
            return false;
        }
        rv = function_list->C_GetSlotList(token_present, slots, &n);
        if (rv == CKR_OK)
            break;
        free(slots);
        slots = nullptr;
        if (rv != CKR_BUFFER_TOO_SMALL) {
            report_cryptoki_error(L"C_GetSlotList(non-NULL)", rv);
            return false;
        }
    }

    TokenRecord *list = nullptr;
    uint32_t valid = 0;
    if (n > 0) {
        list = static_cast<TokenRecord *>(vav_malloc(n * sizeof *list));
        if (list == nullptr) {
            report_cryptoki_error(L"malloc()", CKR_HOST_MEMORY);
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
        free(records[i].public_key);
    free(records);
}

bool wait_for_slot_event(CK_SLOT_ID *slot)
{
    CK_RV rv = function_list->C_WaitForSlotEvent(0, slot, nullptr);
    return report_cryptoki_error(L"C_WaitForSlotEvent()", rv);
}

bool query_slot(const CK_SLOT_ID *slot, char **text, const char **failure_name)
{
    *text = nullptr;
    *failure_name = nullptr;
    TokenRecord record;
    memset(&record, 0, sizeof record);
    record.slot_id = *slot;
    record.public_key = nullptr;

    CK_RV rv = function_list->C_GetSlotInfo(*slot, &record.slot);
    if (!report_cryptoki_error(L"C_GetSlotInfo()", rv)) {
        *failure_name = cryptoki_error_name(static_cast<uint32_t>(rv));
        return false;
    }
    if ((record.slot.flags & CKF_TOKEN_PRESENT) == 0) {
        *failure_name = "UNKNOWN";
        return false;
    }
    rv = function_list->C_GetTokenInfo(*slot, &record.token);
    if (!report_cryptoki_warning(L"C_GetTokenInfo()", rv)) {
        *failure_name = cryptoki_error_name(static_cast<uint32_t>(rv));
        return false;
    }
    size_t length = write_token_record_json(&record, nullptr);
    char *result = static_cast<char *>(vav_malloc(length + 2));
    if (result == nullptr) {
        *failure_name = "CKR_HOST_MEMORY";
        return false;
    }
    result[0] = 'I';
    write_token_record_json(&record, result + 1);
    result[1 + length] = '\0';
    *text = result;
    return true;
}
