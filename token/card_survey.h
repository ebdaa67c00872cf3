// The card library and the cards as they are seen without a PIN, for the
// diagnostics: no login, read-only sessions, nothing written to a card and
// nothing reported. Single-threaded: the survey initialises the library for
// itself and finalises it in card_survey_close.
#pragma once
#include "token/cryptoki.h"

#include <cstddef>

struct card_library_survey {
    char path[1024];         // the file that was loaded (empty when unknown)
    const char *failed_call; // null, or the step that failed ("load", "C_Initialize", ...)
    char load_error[512];    // the loader's text when loading failed
    CK_RV rv;                // the failed call's value
    CK_INFO info;
    CK_ULONG slot_count;       // every slot
    CK_FUNCTION_LIST_PTR list; // null unless initialised
};

// Whether the key that belongs to the certificate can be seen.
enum key_visibility {
    KEY_PRIVATE_FOUND, // a private key object with the certificate's CKA_ID
    KEY_PUBLIC_ONLY,   // only a public key with that CKA_ID; the private one needs the PIN
    KEY_NOT_VISIBLE,   // nothing with that CKA_ID before a login
    KEY_NOT_SEARCHED,  // no certificate, or the search failed
};

struct card_slot_survey {
    CK_SLOT_ID slot_id;
    CK_SLOT_INFO slot;
    CK_TOKEN_INFO token;
    bool token_read;         // slot and token information were read
    bool is_vav;             // the label starts with "VAV-pas"
    const char *failed_call; // null, or the call that failed for this slot
    CK_RV rv;
    unsigned char *certificate; // the authentication certificate's DER (malloc), or null
    size_t certificate_length;
    char certificate_id[65]; // its CKA_ID in hex
    key_visibility key;
};

// Loads library_name (as the CryptokiLibrary setting gives it), initialises it
// and reads C_GetInfo and the slot count. False with failed_call and rv set;
// card_survey_close is safe after either answer.
bool card_survey_open(const char *library_name, card_library_survey *library);

// The slots that hold a token, in slot order, as one malloc'ed array the caller
// frees with card_survey_free. False with library->failed_call set when the
// slot list cannot be had.
bool card_survey_slots(card_library_survey *library, card_slot_survey **slots, size_t *count);
void card_survey_free(card_slot_survey *slots, size_t count);

// C_Finalize when the library was initialised.
void card_survey_close(card_library_survey *library);
