// The card library and the cards in its slots, without a login.
#include "encoding/token_json.h"
#include "link/link_internal.h"
#include "platform/module.h"
#include "service/diagnose/checks.h"
#include "token/card_survey.h"
#include "token/cryptoki_errors.h"

#include <cstdio>
#include <cstring>

namespace diagnose
{

namespace
{

void check_cards(report *r, card_library_survey *library, int64_t now)
{
    card_slot_survey *slots = nullptr;
    size_t count = 0;
    if (!card_survey_slots(library, &slots, &count)) {
        add(r, T_SEC_CARDS, STATUS_FAIL, tr(T_SLOTS), T_DO_LIBRARY_INIT, "%s: %s",
            library->failed_call, cryptoki_error_name(static_cast<uint32_t>(library->rv)));
        return;
    }
    if (count == 0)
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_INSERT, "%s", tr(T_NO_CARD));
    for (size_t i = 0; i < count; i++) {
        const card_slot_survey &slot = slots[i];
        unsigned long id = static_cast<unsigned long>(slot.slot_id);
        char what[160];
        snprintf(what, sizeof what, "%s, slot %lu", tr(T_SLOT_CARD), id);
        if (!slot.token_read) {
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_SLOT_FAILED, "%s: %s %s", tr(T_SLOT_FAILED),
                slot.failed_call, cryptoki_error_name(static_cast<uint32_t>(slot.rv)));
            continue;
        }
        char label[33];
        trim_blank_padding(slot.token.label, sizeof slot.token.label, label);
        if (!slot.is_vav) {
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
        if (slot.certificate == nullptr ||
            !certificate_details_from_der(slot.certificate, slot.certificate_length, &details)) {
            const char *call = slot.failed_call != nullptr ? slot.failed_call : "-";
            add(r, T_SEC_CARDS, STATUS_FAIL, what, T_DO_CARD_CERTIFICATE, "%s (%s %s)",
                tr(T_CERTIFICATE_MISSING), call,
                cryptoki_error_name(static_cast<uint32_t>(slot.rv)));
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
        switch (slot.key) {
        case KEY_PRIVATE_FOUND:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s (CKA_ID %s)", tr(T_KEY_FOUND),
                slot.certificate_id);
            break;
        case KEY_PUBLIC_ONLY:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_KEY_PUBLIC));
            break;
        case KEY_NOT_VISIBLE:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s %s", tr(T_KEY_HIDDEN),
                slot.certificate_id);
            break;
        case KEY_NOT_SEARCHED:
            add(r, T_SEC_CARDS, STATUS_OK, what, T_TITLE, "%s", tr(T_KEY_UNKNOWN));
            break;
        }
    }
    card_survey_free(slots, count);
}

// A library that asks for an executable stack loads for this command but not
// in the service's sandbox, which refuses writable executable memory. Windows
// has no such request: nothing is said there.
void check_library_stack(report *r, const char *path)
{
    module_stack stack = module_file_stack(path);
    if (stack == MODULE_STACK_EXECUTABLE)
        add(r, T_SEC_LIBRARY, STATUS_WARN, tr(T_EXEC_STACK), T_DO_EXEC_STACK, "%s: %s", path,
            tr(T_STACK_ASKED));
    else if (stack == MODULE_STACK_NOT_EXECUTABLE)
        add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_EXEC_STACK), T_TITLE, "%s", tr(T_STACK_NOT_ASKED));
}

} // namespace

void check_card_library(report *r, const char *library_name, int64_t now)
{
    card_library_survey library;
    if (!card_survey_open(library_name, &library) && library.list == nullptr) {
        if (strcmp(library.failed_call, "load") == 0)
            add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY), T_DO_LIBRARY, "%s: %s (%s)",
                library_name, tr(T_NOT_LOADED), library.load_error);
        else
            add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY), T_DO_LIBRARY_INIT, "%s: %s %s",
                library.path[0] != '\0' ? library.path : library_name, library.failed_call,
                cryptoki_error_name(static_cast<uint32_t>(library.rv)));
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_FIRST_LIBRARY, "%s",
            tr(T_NOT_CHECKED_LIBRARY));
        card_survey_close(&library);
        return;
    }
    add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_LIBRARY), T_TITLE, "%s, %s %s", library_name,
        tr(T_LOADED_FROM), library.path[0] != '\0' ? library.path : "-");
    if (library.path[0] != '\0')
        check_library_stack(r, library.path);
    if (library.failed_call != nullptr) {
        add(r, T_SEC_LIBRARY, STATUS_FAIL, tr(T_LIBRARY_INFO), T_DO_LIBRARY_INIT, "%s: %s",
            library.failed_call, cryptoki_error_name(static_cast<uint32_t>(library.rv)));
        add(r, T_SEC_CARDS, STATUS_WARN, tr(T_SLOT_CARD), T_DO_FIRST_LIBRARY, "%s",
            tr(T_NOT_CHECKED_LIBRARY));
        card_survey_close(&library);
        return;
    }
    char manufacturer[33];
    char description[33];
    trim_blank_padding(library.info.manufacturerID, sizeof library.info.manufacturerID,
                       manufacturer);
    trim_blank_padding(library.info.libraryDescription, sizeof library.info.libraryDescription,
                       description);
    add(r, T_SEC_LIBRARY, STATUS_OK, tr(T_LIBRARY_INFO), T_TITLE,
        "%s \"%s\", \"%s\" %u.%u, Cryptoki %u.%u", tr(T_LIBRARY_INFO_VALUE), manufacturer,
        description, library.info.libraryVersion.major, library.info.libraryVersion.minor,
        library.info.cryptokiVersion.major, library.info.cryptokiVersion.minor);
    add(r, T_SEC_LIBRARY, library.slot_count > 0 ? STATUS_OK : STATUS_WARN, tr(T_SLOTS),
        T_DO_READER, "%lu", static_cast<unsigned long>(library.slot_count));
    check_cards(r, &library, now);
    card_survey_close(&library);
}

} // namespace diagnose
