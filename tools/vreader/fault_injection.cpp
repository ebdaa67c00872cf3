// Failure modes: what the "fail" files of the root, the readers and the cards
// make the module's calls answer (README.md beside this file lists the keys).
#include "tools/vreader/fault_injection.h"
#include "token/cryptoki_return_values.h"

namespace fs = std::filesystem;

namespace
{

// Set by fault_files_set_root to the root's "fail" file; every module-wide lookup reads this path
// through the file cache.
fs::path root_fail;

// CRYPTOKI_RETURN_VALUES applies this to each return value, giving pairs such as
// {"CKR_DEVICE_ERROR", CKR_DEVICE_ERROR}.
#define RV_NAME_ENTRY(name) {#name, name},
const struct {
    const char *name;
    CK_RV value;
} rv_names[] = {CRYPTOKI_RETURN_VALUES(RV_NAME_ENTRY)};
#undef RV_NAME_ENTRY

} // namespace

CK_RV parse_rv(const std::string &s)
{
    // Names are matched exactly and case-sensitively, before any attempt to read a number.
    for (const auto &n : rv_names)
        if (s == n.name)
            return n.value;
    // Anything that is neither a listed name nor a whole C-notation number falls back to
    // CKR_GENERAL_ERROR.
    return to_number(s, CKR_GENERAL_ERROR);
}

void fault_files_set_root(const fs::path &root)
{
    root_fail = root / "fail";
}

key_values root_faults(void)
{
    return cached_key_values(root_fail);
}

namespace
{

// Key order decides, not file order; the pointer refers into kv and is good only while kv lives.
const std::string *named_failure(const key_values &kv, std::initializer_list<std::string> keys)
{
    for (const auto &k : keys) {
        auto it = kv.find(k);
        if (it != kv.end())
            return &it->second;
    }
    return nullptr;
}

} // namespace

CK_RV failure_in(const key_values &kv, std::initializer_list<std::string> keys)
{
    const std::string *value = named_failure(kv, keys);
    // A key set to "CKR_OK" still counts as named and yields CKR_OK.
    return value != nullptr ? parse_rv(*value) : CKR_OK;
}

slot_faults read_fault_files(const fs::path &card_fail, const fs::path &reader_fail)
{
    // The card's file comes first, so a key there overrides the same key in the reader's.
    return slot_faults{{cached_key_values(card_fail), cached_key_values(reader_fail)}};
}

CK_RV failure_of(const slot_faults &faults, std::initializer_list<std::string> keys)
{
    // Example: keys {"C_Sign(buf)", "C_Sign"}, with the card naming "C_Sign" and the reader
    // "C_Sign(buf)": the card's value wins.
    for (const key_values &kv : faults.files) {
        if (const std::string *value = named_failure(kv, keys))
            return parse_rv(*value);
    }
    return CKR_OK;
}

unsigned long mode_of(const slot_faults &faults, const char *key)
{
    for (const key_values &kv : faults.files) {
        // Presence decides: a non-numeric value gives 0 yet still hides the reader's setting.
        if (kv.count(key))
            return conf_number(kv, key, 0);
    }
    return 0;
}

CK_RV root_failure(std::initializer_list<std::string> keys)
{
    return failure_in(root_faults(), keys);
}

CK_ULONG lied_length(CK_ULONG truth, unsigned long lie, bool huge)
{
    // Four bytes of Base64 per group of three: 3 * 2^62 wraps 4 * groups to 0.
    if (huge)
        return sizeof(CK_ULONG) == 8 ? static_cast<CK_ULONG>(0xC000000000000000ull)
                                     : static_cast<CK_ULONG>(0xC0000000ul);
    // With lie 0 this is the true length; truth 256 and lie 1 answer 257.
    return truth + lie;
}

unsigned long slow_sign_ms(const slot_faults &faults)
{
    for (const key_values &kv : faults.files) {
        if (kv.count("slow_sign_ms"))
            return conf_number(kv, "slow_sign_ms", 0);
    }
    // The root's file is read only when neither slot file names the key.
    return conf_number(root_faults(), "slow_sign_ms", 0);
}

bool card_service_down(void)
{
    // Any nonzero number counts as down; a non-numeric value counts as not.
    return conf_number(root_faults(), "card_service_down", 0) != 0;
}
