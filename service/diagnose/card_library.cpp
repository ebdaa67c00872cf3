// The card library and the cards in its slots, without a login.
#include "encoding/token_json.h"
#include "link/link_internal.h"
#include "platform/module.h"
#include "platform/os_error.h"
#include "service/diagnose/checks.h"
#include "token/card_survey.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"
#include "token/enumeration.h"

#include <cstdio>
#include <cstring>

namespace diagnose
{

namespace
{

// A slot with a card of this service gets four lines: card, PIN, certificate and key. An
// unreadable slot or another token gets one line.
void check_cards(report *r, const cryptoki_module *cards, int64_t now)
{
    TokenRecord *slots = nullptr;
    uint32_t count = 0;
    // list_tokens fills this with the failing call and its return value.
    cryptoki_failure failed = {nullptr, CKR_OK};
    // The service's own enumeration: this command sees the slots as it does.
    // Calls are shown without their "()" and what the name adds in brackets.
    if (list_tokens(cards, CK_TRUE, &slots, &count, &failed) != CKR_OK) {
        // %.* with strcspn prints the call only up to its first "(": a call recorded as
        // "C_GetSlotList(CK_TRUE)" shows as "C_GetSlotList".
        add(r, T_SEC_CARDS, STATUS_FAIL, tr(T_SLOTS), T_DO_LIBRARY_INIT, "%.*s: %s",
            static_cast<int>(strcspn(failed.call, "(")), failed.call,
            cryptoki_error_name(static_cast<uint32_t>(failed.rv)));
        return;
    }
    // A slot whose card was pulled since the list was read is not shown.
    uint32_t shown = 0;
    // The bool adds 0 or 1.
    for (uint32_t i = 0; i < count; i++)
        shown += slots[i].outcome != SLOT_NO_TOKEN;
    // WARN, not FAIL, including when the library reports no slots at all.
    if (shown == 0)
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_INSERT, "%s", tr(T_NO_CARD));
    for (uint32_t i = 0; i < count; i++) {
        const TokenRecord &slot = slots[i];
        if (slot.outcome == SLOT_NO_TOKEN)
            continue;
        unsigned long id = static_cast<unsigned long>(slot.slot_id);
        // A slot with no recorded failing call shows "-" in its place.
        const char *call = slot.failure.call != nullptr ? slot.failure.call : "-";
        int call_length = static_cast<int>(strcspn(call, "("));
        const char *value = cryptoki_error_name(static_cast<uint32_t>(slot.failure.rv));
        char what[160];
        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_CARD), id);
        // An unreadable slot gets one FAIL line and no label.
        if (slot.outcome == SLOT_UNREADABLE) {
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_SLOT_FAILED, "%s: %.*s %s",
                tr(T_SLOT_FAILED), call_length, call, value);
            continue;
        }
        // A PKCS#11 token label is 32 blank-padded bytes; the 33rd holds the terminator.
        char label[33];
        trim_blank_padding(slot.token.label, sizeof slot.token.label, label);
        // A token of another kind gets a WARN and none of the PIN, certificate or key lines.
        if (slot.outcome == SLOT_OTHER_TOKEN) {
            add(r, T_SEC_CARDS, STATUS_WARN, what, T_DO_NOT_VAV, "\"%s\": %s", label,
                tr(T_NOT_VAV_CARD));
            continue;
        }
        char number[33];
        card_number_from_label(slot.token.label, number);
        add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "\"%s\": %s %s", label, tr(T_VAV_CARD),
            number[0] != '\0' ? number : "-");

        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_PIN), id);
        CK_FLAGS flags = slot.token.flags;
        // The tests go from worst to least: a card flagged both final try and count low shows the
        // final-try line.
        if ((flags & CKF_USER_PIN_LOCKED) != 0)
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_PIN_LOCKED, "%s", tr(T_PIN_LOCKED));
        else if ((flags & CKF_USER_PIN_FINAL_TRY) != 0)
            add(r, T_SEC_CARDS, STATUS_WARN, what, T_DO_PIN_LOW, "%s", tr(T_PIN_FINAL));
        else if ((flags & CKF_USER_PIN_COUNT_LOW) != 0)
            add(r, T_SEC_CARDS, STATUS_WARN, what, T_DO_PIN_LOW, "%s", tr(T_PIN_LOW));
        else
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_PIN_OK));

        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_CERTIFICATE), id);
        certificate_details details;
        // A missing certificate is not parsed. The slot's recorded failing call and value go
        // beside the FAIL as the likely reason.
        if (slot.certificate == nullptr ||
            !certificate_details_from_der(slot.certificate, slot.certificate_length, &details)) {
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_CARD_CERTIFICATE, "%s (%.*s %s)",
                tr(T_CERTIFICATE_MISSING), call_length, call, value);
            // Without a certificate the key line is skipped.
            continue;
        }
        char validity[128];
        format_validity(details, now, validity, sizeof validity);
        status state = validity_status(details, now);
        add(r, T_SEC_CARDS, state, what,
            state == STATUS_FAIL ? T_DO_CARD_EXPIRED : T_DO_CARD_EXPIRING,
            "%s; %s %s; %s %s UTC; %s", details.subject, tr(T_CERTIFICATE_VALUE), details.issuer,
            tr(T_VALID_FROM), details.not_before, validity);

        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_KEY), id);
        char certificate_id[65];
        // Every outcome is OK: the key line informs but never changes the result. The
        // certificate's CKA_ID shows for the found and hidden cases.
        switch (card_key_visibility(cards, slot.slot_id, certificate_id)) {
        case KEY_PRIVATE_FOUND:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s (CKA_ID %s)", tr(T_KEY_FOUND),
                certificate_id);
            break;
        case KEY_PUBLIC_ONLY:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_KEY_PUBLIC));
            break;
        case KEY_NOT_VISIBLE:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s %s", tr(T_KEY_HIDDEN),
                certificate_id);
            break;
        case KEY_NOT_SEARCHED:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_KEY_UNKNOWN));
            break;
        }
    }
    free_token_records(slots, count);
}

// A library that asks for an executable stack loads for this command but not
// in the service's sandbox, which refuses writable executable memory. Windows
// has no such request: nothing is said there.
void check_library_stack(report *r, const char *path)
{
    // Only the two named results add a line; any other result adds nothing.
    module_stack stack = module_file_stack(path);
    if (stack == MODULE_STACK_EXECUTABLE)
        add(r, T_SEC_LIBRARY, STATUS_WARN, tr(T_EXEC_STACK), T_DO_EXEC_STACK, "%s: %s", path,
            tr(T_STACK_ASKED));
    else if (stack == MODULE_STACK_NOT_EXECUTABLE)
        add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_EXEC_STACK), T_TITLE, "%s", tr(T_STACK_NOT_ASKED));
}

} // namespace

// Order: load, initialise, library line, stack check, library info, slot count, then the cards.
// stop_cryptoki runs on every path after the library info is asked for.
void check_card_library(report *r, const char *library_name, int64_t now)
{
    // The service's own binding. A library that some other user in this
    // process initialised is usable too.
    cryptoki_module cards;
    CK_RV rv = load_cryptoki(library_name, &cards);
    // path stays empty when nothing loaded; the library name is shown instead.
    char path[1024] = "";
    if (cards.library != nullptr)
        module_path(cards.library, path, sizeof path);
    // A failed load is put on C_GetFunctionList, and initialising is not tried.
    const char *failed_call = rv != CKR_OK ? "C_GetFunctionList" : nullptr;
    if (rv == CKR_OK) {
        rv = start_cryptoki(&cards);
        // Already initialised counts as started, so the run goes on with the library as found.
        if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED)
            failed_call = "C_Initialize";
    }
    if (failed_call != nullptr) {
        // No library handle means the module itself did not load, so the OS's last error explains
        // it. Otherwise the failing call's return value is named.
        if (cards.library == nullptr) {
            char load_error[512];
            os_error_utf8(os_last_error(), load_error, sizeof load_error);
            add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY), T_DO_LIBRARY, "%s: %s (%s)",
                library_name, tr(T_NOT_LOADED), load_error);
        } else {
            add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY), T_DO_LIBRARY_INIT, "%s: %s %s",
                path[0] != '\0' ? path : library_name, failed_call,
                cryptoki_error_name(static_cast<uint32_t>(rv)));
        }
        // The cards section still gets a line rather than staying empty.
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_FIRST_LIBRARY, "%s",
            tr(T_NOT_CHECKED_LIBRARY));
        return;
    }
    add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_LIBRARY), T_TITLE, "%s, %s %s", library_name,
        tr(T_LOADED_FROM), path[0] != '\0' ? path : "-");
    if (path[0] != '\0')
        check_library_stack(r, path);
    CK_INFO info;
    CK_ULONG slot_count = 0;
    // On failure, failed_call is set to the name of the call that failed.
    rv = card_library_info(&cards, &info, &slot_count, &failed_call);
    if (rv != CKR_OK) {
        add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY_INFO), T_DO_LIBRARY_INIT, "%s: %s",
            failed_call, cryptoki_error_name(static_cast<uint32_t>(rv)));
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_FIRST_LIBRARY, "%s",
            tr(T_NOT_CHECKED_LIBRARY));
        stop_cryptoki(&cards);
        return;
    }
    // Both PKCS#11 fields are 32 blank-padded bytes plus a terminator here.
    char manufacturer[33];
    char description[33];
    trim_blank_padding(info.manufacturerID, sizeof info.manufacturerID, manufacturer);
    trim_blank_padding(info.libraryDescription, sizeof info.libraryDescription, description);
    add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_LIBRARY_INFO), T_TITLE,
        "%s \"%s\", \"%s\" %u.%u, Cryptoki %u.%u", tr(T_LIBRARY_INFO_VALUE), manufacturer,
        description, info.libraryVersion.major, info.libraryVersion.minor,
        info.cryptokiVersion.major, info.cryptokiVersion.minor);
    // Zero slots is a WARN with reader advice, but check_cards still runs.
    add(r, T_SEC_LIBRARY, slot_count > 0 ? STATUS_OK : STATUS_WARN, tr(T_SLOTS), T_DO_READER, "%lu",
        static_cast<unsigned long>(slot_count));
    check_cards(r, &cards, now);
    // check_cards needs the library initialised, so it is stopped only afterwards.
    stop_cryptoki(&cards);
}

} // namespace diagnose
