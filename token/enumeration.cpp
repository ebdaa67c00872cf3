#include "token/enumeration.h"
#include "platform/alloc.h"
#include "token/certificate_search.h"
#include "token/cryptoki_errors.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static const char VAV_LABEL[] = "VAV-pas";

static slot_outcome left_out(TokenRecord *record, slot_outcome outcome, const char *call, CK_RV rv)
{
    record->failure = {call, rv};
    return outcome;
}

// What one slot holds; a failed call leaves the slot out and is named in the
// record. The record's certificate is set only for a listed slot.
static slot_outcome read_slot(const cryptoki_module *module, TokenRecord *record)
{
    CK_FUNCTION_LIST_PTR functions = module->functions;
    CK_SLOT_ID slot_id = record->slot_id;
    CK_RV rv = functions->C_GetSlotInfo(slot_id, &record->slot);
    if (rv != CKR_OK)
        return left_out(record, SLOT_UNREADABLE, "C_GetSlotInfo()", rv);
    if ((record->slot.flags & CKF_TOKEN_PRESENT) == 0)
        return SLOT_NO_TOKEN;
    rv = functions->C_GetTokenInfo(slot_id, &record->token);
    if (rv != CKR_OK)
        return left_out(record, SLOT_UNREADABLE, "C_GetTokenInfo()", rv);
    if (memcmp(record->token.label, VAV_LABEL, sizeof VAV_LABEL - 1) != 0)
        return SLOT_OTHER_TOKEN;

    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    rv = functions->C_OpenSession(slot_id, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
    if (rv != CKR_OK)
        return left_out(record, SLOT_NO_CERTIFICATE, "C_OpenSession()", rv);

    uint8_t *bytes = nullptr;
    CK_ULONG length = 0;
    CK_OBJECT_HANDLE certificate = CK_INVALID_HANDLE;
    // The search has read the certificate's value to judge it: that is the value.
    rv = H_FindAuthenticationCertificateValue(functions, session, &certificate, &bytes, &length);
    slot_outcome outcome = SLOT_LISTED;
    if (rv == CKR_OK) {
        record->certificate = bytes;
        record->certificate_length = length;
    } else {
        outcome = left_out(record, SLOT_NO_CERTIFICATE, "H_FindAuthenticationCertificate()", rv);
    }
    rv = functions->C_CloseSession(session);
    if (rv != CKR_OK)
        record->close_failure = {"C_CloseSession()", rv};
    return outcome;
}

// Room for the slots of a typical workstation: one C_GetSlotList call answers
// an event, a second only when more readers are plugged in.
constexpr CK_ULONG TYPICAL_SLOTS = 8;
constexpr CK_SLOT_ID UNWRITTEN_SLOT = ~static_cast<CK_SLOT_ID>(0);

CK_RV list_tokens(const cryptoki_module *module, CK_BBOOL token_present, TokenRecord **records,
                  uint32_t *count, cryptoki_failure *failed)
{
    *records = nullptr;
    *count = 0;
    *failed = {nullptr, CKR_OK};
    CK_SLOT_ID *slots = nullptr;
    CK_ULONG room = TYPICAL_SLOTS;
    CK_ULONG n = 0;
    for (;;) {
        if (room > SIZE_MAX / sizeof(TokenRecord)) {
            *failed = {"C_GetSlotList(non-NULL)", CKR_GENERAL_ERROR};
            return CKR_GENERAL_ERROR;
        }
        slots = static_cast<CK_SLOT_ID *>(vav_malloc(room * sizeof *slots));
        if (slots == nullptr) {
            *failed = {"malloc()", CKR_HOST_MEMORY};
            return CKR_HOST_MEMORY;
        }
        // With room to spare, a count above what the module wrote would still
        // fit: entries it did not write keep this mark and give it away.
        for (CK_ULONG i = 0; i < room; i++)
            slots[i] = UNWRITTEN_SLOT;
        n = room;
        CK_RV rv = module->functions->C_GetSlotList(token_present, slots, &n);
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
            rv = rv != CKR_BUFFER_TOO_SMALL ? rv : CKR_GENERAL_ERROR;
            *failed = {"C_GetSlotList(non-NULL)", rv};
            return rv;
        }
        room = n;
    }

    TokenRecord *list = nullptr;
    if (n > 0) {
        list = static_cast<TokenRecord *>(vav_calloc(n, sizeof *list));
        if (list == nullptr) {
            free(slots);
            *failed = {"malloc()", CKR_HOST_MEMORY};
            return CKR_HOST_MEMORY;
        }
    }
    for (CK_ULONG i = 0; i < n; i++) {
        list[i].slot_id = slots[i];
        list[i].outcome = read_slot(module, &list[i]);
    }
    free(slots);
    *records = list;
    *count = static_cast<uint32_t>(n);
    return CKR_OK;
}

uint32_t keep_listed_tokens(TokenRecord *records, uint32_t count)
{
    uint32_t kept = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (records[i].outcome != SLOT_LISTED)
            continue;
        if (kept != i)
            records[kept] = records[i];
        kept++;
    }
    // Records behind the listed ones must not free their certificates again.
    for (uint32_t i = kept; i < count; i++)
        records[i].certificate = nullptr;
    return kept;
}

void free_token_records(TokenRecord *records, uint32_t count)
{
    if (records == nullptr)
        return;
    for (uint32_t i = 0; i < count; i++)
        free(records[i].certificate);
    free(records);
}

CK_RV await_slot_event(const cryptoki_module *module, CK_SLOT_ID *slot)
{
    return module->functions->C_WaitForSlotEvent(0, slot, nullptr);
}

bool query_slot(const cryptoki_module *module, const CK_SLOT_ID *slot, TokenRecord *record,
                cryptoki_failure *failed, const char **failure_name)
{
    *failure_name = nullptr;
    *failed = {nullptr, CKR_OK};
    memset(record, 0, sizeof *record);
    record->slot_id = *slot;
    record->certificate = nullptr;

    CK_RV rv = module->functions->C_GetSlotInfo(*slot, &record->slot);
    if (rv != CKR_OK) {
        *failed = {"C_GetSlotInfo()", rv};
        *failure_name = cryptoki_error_name(static_cast<uint32_t>(rv));
        return false;
    }
    if ((record->slot.flags & CKF_TOKEN_PRESENT) == 0) {
        *failure_name = "UNKNOWN";
        return false;
    }
    rv = module->functions->C_GetTokenInfo(*slot, &record->token);
    if (rv != CKR_OK) {
        *failed = {"C_GetTokenInfo()", rv};
        *failure_name = cryptoki_error_name(static_cast<uint32_t>(rv));
        return false;
    }
    return true;
}
