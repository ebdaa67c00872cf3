// Failure modes of the virtual card reader: "fail" in the root for calls
// without a slot; "fail" in a reader directory and in its card for calls on
// that slot (README.md beside this file lists the keys). A key names a
// function, optionally refined by "(NULL)" or "(buf)" for the size query or
// the real call of functions that have both. The first key a file names
// decides, even when its value is CKR_OK. The files are read through the file
// cache: callers hold the module lock.
#pragma once
#include <filesystem>
#include <initializer_list>
#include <string>

#include "token/cryptoki.h"
#include "tools/vreader/file_cache.h"

// A return value by its name (CKR_DEVICE_ERROR) or its number; an unknown
// name is CKR_GENERAL_ERROR.
CK_RV parse_rv(const std::string &s);

// The root whose "fail" file holds the module-wide modes (at C_Initialize).
void fault_files_set_root(const std::filesystem::path &root);
// The root's "fail" file, parsed.
key_values root_faults(void);

// The failure the first of keys that kv names; CKR_OK when it names none.
CK_RV failure_in(const key_values &kv, std::initializer_list<std::string> keys);
CK_RV root_failure(std::initializer_list<std::string> keys);

// A slot's failure files, its card's and then its reader's, read once for a
// call that looks up several keys.
struct slot_faults {
    key_values files[2];
};
slot_faults read_fault_files(const std::filesystem::path &card_fail,
                             const std::filesystem::path &reader_fail);
CK_RV failure_of(const slot_faults &faults, std::initializer_list<std::string> keys);
// A numeric mode: the first file that names it wins; 0 when none does.
unsigned long mode_of(const slot_faults &faults, const char *key);

// The length a lying module answers instead of a true one: "lie" more than it
// wrote, or a huge one that wraps a caller's size computation.
CK_ULONG lied_length(CK_ULONG truth, unsigned long lie, bool huge);

// The card's, the reader's, then the module-wide delay of each signature.
unsigned long slow_sign_ms(const slot_faults &faults);

// "card_service_down=1" in the root's fail file: the card service (pcscd, the
// Smart Card service) is away. C_Initialize, C_GetSlotList and
// C_WaitForSlotEvent fail with CKR_GENERAL_ERROR, as a middleware's do then,
// and a waiting C_WaitForSlotEvent returns so.
bool card_service_down(void);
