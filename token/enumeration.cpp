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

    uint8_t *bytes = nullptr;
    CK_ULONG length = 0;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    // The search has read the certificate's value to judge it: that is the value.
    rv =
        H_FindAuthenticationCertificateValue(function_list, session, &certificate, &bytes, &length);
    bool ok = report_cryptoki_warning("H_FindAuthenticationCertificate()", rv);
    if (ok) {
        record->certificate = bytes;
        record->certificate_length = length;
    }
    close_slot_session(session);
    return ok;
}

// Room for the slots of a typical workstation: one C_GetSlotList call answers
// an event, a second only when more readers are plugged in.
constexpr CK_ULONG TYPICAL_SLOTS = 8;
constexpr CK_SLOT_ID UNWRITTEN_SLOT = ~static_cast<CK_SLOT_ID>(0);

CK_RV list_tokens(CK_BBOOL token_present, TokenRecord **records, uint32_t *count,
                  const char **failed_call)
{
    *records = nullptr;
    *count = 0;
    *failed_call = nullptr;
    CK_SLOT_ID *slots = nullptr;
    CK_ULONG room = TYPICAL_SLOTS;
    CK_ULONG n = 0;
    for (;;) {
        if (room > SIZE_MAX / sizeof(TokenRecord)) {
            *failed_call = "C_GetSlotList(non-NULL)";
            return CKR_GENERAL_ERROR;
        }
        slots = static_cast<CK_SLOT_ID *>(vav_malloc(room * sizeof *slots));
        if (slots == nullptr) {
            *failed_call = "malloc()";
            return CKR_HOST_MEMORY;
        }
        // With room to spare, a count above what the module wrote would still
        // fit: entries it did not write keep this mark and give it away.
        for (CK_ULONG i = 0; i < room; i++)
            slots[i] = UNWRITTEN_SLOT;
        n = room;
        CK_RV rv = function_list->C_GetSlotList(token_present, slots, &n);
        // A longer list than the buffer held is a lie, answered like a failure.
        if (rv == CKR_OK && n > room)
            rv = CKR_GENERAL_ERROR;
        for (CK_ULONG i = 0; rv == CKR_OK && i < n; i++) {
            if (slots[i] == UNWRITTEN_SLOT)
                rv = CKR_GENERAL_ERROR;
        }
        if (rv == CKR_OK)
            break;
        free(slots);
        slots = nullptr;
        // The count a module leaves with this answer is the size it needs; one
        // that needs no more than it was given is not to be believed.
        if (rv != CKR_BUFFER_TOO_SMALL || n <= room) {
            *failed_call = "C_GetSlotList(non-NULL)";
            return rv != CKR_BUFFER_TOO_SMALL ? rv : CKR_GENERAL_ERROR;
        }
        room = n;
    }

    TokenRecord *list = nullptr;
    uint32_t valid = 0;
    if (n > 0) {
        list = static_cast<TokenRecord *>(vav_malloc(n * sizeof *list));
        if (list == nullptr) {
            free(slots);
            *failed_call = "malloc()";
            return CKR_HOST_MEMORY;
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
    return CKR_OK;
}

bool get_token_list(CK_BBOOL token_present, TokenRecord **records, uint32_t *count)
{
    const char *failed_call = nullptr;
    CK_RV rv = list_tokens(token_present, records, count, &failed_call);
    return report_cryptoki_error(failed_call, rv);
}

void free_token_records(TokenRecord *records, uint32_t count)
{
    if (records == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(records[i].certificate);
    free(records);
}

CK_RV await_slot_event(CK_SLOT_ID *slot)
{
    return function_list->C_WaitForSlotEvent(0, slot, nullptr);
}

bool wait_for_slot_event(CK_SLOT_ID *slot)
{
    return report_cryptoki_error("C_WaitForSlotEvent()", await_slot_event(slot));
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
