// The virtual card reader: a PKCS#11 module whose readers and cards are
// directories on disk, so that tests, the demo and the benchmarks can insert,
// remove and break cards from outside the process. README.md beside this file
// describes the directory layout.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "token/cryptoki.h"
#include "tools/vreader/fault_injection.h"
#include "tools/vreader/file_cache.h"
#include "tools/vreader/vreader_internal.h"

namespace fs = std::filesystem;

namespace
{

// One certificate or RSA private key read from a card directory. Certificates fill value; keys
// fill key_der, modulus and exponent instead. The handle comes from next_object, which reset_state
// does not reset, so handles keep counting up across cards and re-insertions.
struct vr_object {
    CK_OBJECT_HANDLE handle = 0;
    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    std::vector<uint8_t> id;
    std::string label;
    std::vector<uint8_t> value; // certificate DER
    std::vector<uint8_t> key_der;
    std::vector<uint8_t> modulus;
    std::vector<uint8_t> exponent;
};

// One inserted card as loaded from its directory. A card taken out and put
// back is a new card (new instance), which ends the sessions of the old one.
struct vr_card {
    // The "instance" key of card.conf, or the whole card.conf text when there is no such key.
    // refresh_slot compares it to decide whether a changed card.conf means a new card or new
    // settings for the same card.
    std::string instance;
    fs::path dir;
    std::string conf_text; // card.conf as last read
    key_values conf;       // and parsed
    // Loaded once per instance by load_card; a settings-only change to card.conf keeps these
    // objects and their handles.
    std::vector<vr_object> objects;
    // Kept on the card, not the session, so every session on the same card shares it. It is
    // cleared by C_Logout, by close_session when the last session goes (unless keep_login), and
    // implicitly when refresh_slot replaces the card object.
    bool logged_in = false;
};

// The state of one open session. card is compared by pointer against refresh_slot's current card
// to detect removal, and holding it keeps a removed card's object alive while the session is still
// open.
struct vr_session {
    CK_SLOT_ID slot = 0;
    std::shared_ptr<vr_card> card;
    CK_FLAGS flags = 0;
    bool find_active = false;
    // Handles matched by C_FindObjectsInit; C_FindObjects hands them out from found_pos onward.
    std::vector<CK_OBJECT_HANDLE> found;
    size_t found_pos = 0;
    unsigned long find_calls = 0;      // C_FindObjects calls of the active search
    unsigned long attribute_calls = 0; // C_GetAttributeValue calls of the session
    // Set by C_SignInit together with sign_key. It is cleared by every C_Sign outcome except a
    // length answer or CKR_BUFFER_TOO_SMALL, and by C_Logout on any session of the card.
    bool sign_active = false;
    CK_OBJECT_HANDLE sign_key = 0;
};

// The module lock. Taking it marks the cached files unchecked: the first read
// under it asks the watch whether anything changed meanwhile.
struct module_mutex {
    // lock() and unlock() make this BasicLockable, so it works with lock_guard, unique_lock and
    // condition_variable_any. The relock after a wait also goes through lock(), so every wake-up
    // marks the cache unchecked again.
    std::mutex m;
    void lock()
    {
        m.lock();
        file_cache_unchecked();
    }
    void unlock()
    {
        m.unlock();
    }
};
// Guards every global below; each function of the list takes it before touching them.
module_mutex lock;
// Notified by C_Finalize so that a C_WaitForSlotEvent in its wait returns at once instead of after
// poll_ms.
std::condition_variable_any wake;
bool initialized = false;
// Bumped by both C_Initialize and C_Finalize, so a waiter can tell that a Finalize and a new
// Initialize both happened while it slept.
unsigned long generation = 0;
fs::path root;
// From ROOT/readers, default 2; sets the starting slot count.
CK_ULONG reader_count = 0;
// How many more C_GetSlotList calls will each add one slot.
CK_ULONG grow_left = 0;
unsigned long poll_ms = 20;
// Indexed by slot ID; an entry is null while its reader holds no card.
std::vector<std::shared_ptr<vr_card>> slots;
// Per slot, the instance last reported by C_WaitForSlotEvent, or empty for "no card".
std::vector<std::string> event_seen;
std::map<CK_SESSION_HANDLE, vr_session> sessions;
// Both counters start at 1, so no session or object ever gets handle 0.
CK_SESSION_HANDLE next_session = 1;
CK_OBJECT_HANDLE next_object = 1;

// The fallback applies only when the key is absent; a key present with an empty value yields an
// empty string.
std::string conf_text(const key_values &kv, const char *key, const char *fallback)
{
    auto it = kv.find(key);
    return it == kv.end() ? std::string(fallback) : it->second;
}

// Parses "major.minor". "2" gives {2,0}, because sscanf returns 1 and minor stays 0; "x" gives the
// fallback. The numbers are cast to CK_BYTE, so 257 becomes 1.
CK_VERSION conf_version(const key_values &kv, const char *key, CK_VERSION fallback)
{
    auto it = kv.find(key);
    if (it == kv.end())
        return fallback;
    unsigned major = 0, minor = 0;
    if (std::sscanf(it->second.c_str(), "%u.%u", &major, &minor) < 1)
        return fallback;
    return CK_VERSION{static_cast<CK_BYTE>(major), static_cast<CK_BYTE>(minor)};
}

// Fills a fixed-size PKCS#11 text field with no NUL terminator. For example, "abc" in a 32-byte
// field becomes abc followed by 29 spaces; a longer source is cut at size.
void pad_copy(CK_UTF8CHAR *dst, size_t size, const std::string &src)
{
    std::memset(dst, ' ', size);
    std::memcpy(dst, src.data(), std::min(size, src.size()));
}

// Two hex digits per byte, so an odd length fails at once. A pair like "0g" fails because strtoul
// stops at 'g'. An empty string gives an empty id and true. out is cleared first and may hold
// partial bytes on failure.
bool hex_to_bytes(const std::string &hex, std::vector<uint8_t> &out)
{
    if (hex.size() % 2)
        return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char *end = nullptr;
        unsigned long v = std::strtoul(pair, &end, 16);
        if (*end != '\0')
            return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

// Root directory: VREADER_ROOT, else "root=" in vreader.conf beside the module,
// else the directory "vreader" beside the module.
fs::path find_root(void)
{
    // An empty VREADER_ROOT counts as unset.
    const char *env = std::getenv("VREADER_ROOT");
    if (env && *env)
        return fs::path(vreader_native_path(env));
    // The module directory is joined to the file name with no separator added, so its string must
    // already end in one.
    std::string dir = vreader_module_dir();
    key_values conf = read_key_values(fs::path(dir + "vreader.conf"));
    auto it = conf.find("root");
    if (it != conf.end() && !it->second.empty())
        return fs::path(vreader_native_path(it->second));
    return fs::path(dir + "vreader");
}

// Slot 0 maps to ROOT/reader0, slot 1 to ROOT/reader1, and so on.
fs::path reader_dir(CK_SLOT_ID slot)
{
    return root / ("reader" + std::to_string(slot));
}

// The files of a slot that every call reads, their paths built once per root
// for the slots the module has (callers hold the module lock).
struct slot_files {
    fs::path card_conf, card_fail, reader_fail;
};
// Indexed by slot; an entry whose card_conf is empty has not been built yet.
std::vector<slot_files> slot_file_cache;
fs::path root_trace, root_trace_calls;

// Runs at C_Initialize and again in reset_state. The slot path cache is dropped because every path
// in it is built on root.
void set_root(void)
{
    root = find_root();
    fault_files_set_root(root);
    root_trace = root / "trace";
    root_trace_calls = root / "trace_calls";
    slot_file_cache.clear();
    file_cache_set_root(root);
}

// Slots beyond slots.size() share one static entry that is rebuilt on every such call, so that
// reference is valid only until the next call. The cache grows to slots.size() lazily, which
// covers slots added by grow_to.
const slot_files &files_of(CK_SLOT_ID slot)
{
    static slot_files other;
    slot_files *files = &other;
    if (slot < slots.size()) {
        if (slot >= slot_file_cache.size())
            slot_file_cache.resize(slots.size());
        files = &slot_file_cache[slot];
        // Already built for this root; no path joining needed.
        if (!files->card_conf.empty())
            return *files;
    }
    fs::path r = reader_dir(slot);
    *files = slot_files{r / "card" / "card.conf", r / "card" / "fail", r / "fail"};
    return *files;
}

// Reads the card's fail file and the reader's fail file anew on each call.
slot_faults read_slot_faults(CK_SLOT_ID slot)
{
    const slot_files &files = files_of(slot);
    return read_fault_files(files.card_fail, files.reader_fail);
}

// Shorthand for the calls whose fault key is fixed; the result comes from failure_of over both
// fail files of the slot.
CK_RV slot_failure(CK_SLOT_ID slot, std::initializer_list<std::string> keys)
{
    return failure_of(read_slot_faults(slot), keys);
}

// Does nothing unless ROOT/trace exists, checked through the file cache. Each line is stamped with
// system-clock microseconds since the epoch and appended by reopening the file in append mode.
void trace(const std::string &line)
{
    static std::mutex trace_lock;
    if (!cached(root_trace).exists)
        return;
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    std::lock_guard<std::mutex> hold(trace_lock);
    std::ofstream out(root_trace, std::ios::app);
    out << us << ' ' << line << '\n';
}

// With ROOT/trace_calls beside the trace, every call of the function list that
// the service makes is traced as "call C_Name" (callers hold the module lock).
void trace_call(const char *name)
{
    if (cached(root_trace_calls).exists)
        trace(std::string("call ") + name);
}

// A card counts as inserted once its card.conf exists; the fixtures build a
// card elsewhere and rename it in, so a half-written card is never seen.
bool read_card_conf(CK_SLOT_ID slot, std::string &text)
{
    // False while the slot's card.conf does not exist, which is how the rest of the module sees an
    // empty reader.
    return cached_text(files_of(slot).card_conf, text);
}

// The "instance" key, else the whole text: a card put back counts as new.
std::string instance_of(const key_values &conf, const std::string &text)
{
    auto it = conf.find("instance");
    return it != conf.end() ? it->second : text;
}

// Reads only card.conf, without loading objects or touching slots. C_WaitForSlotEvent and
// reset_state use it to track insertions cheaply.
bool card_identity(CK_SLOT_ID slot, std::string &instance)
{
    std::string text;
    if (!read_card_conf(slot, text))
        return false;
    instance = instance_of(parse_key_values(text), text);
    return true;
}

// Builds a fresh card with new object handles. Any file that does not fit the naming scheme, has a
// bad hex id, cannot be read or, for keys, has no readable public parts is skipped without error.
std::shared_ptr<vr_card> load_card(CK_SLOT_ID slot, const std::string &instance,
                                   const key_values &conf)
{
    auto card = std::make_shared<vr_card>();
    card->instance = instance;
    card->dir = reader_dir(slot) / "card";
    card->conf = conf;
    std::vector<fs::path> files;
    std::error_code ec;
    // An iteration error ends the listing, so a missing or unreadable card directory gives a card
    // with no objects.
    for (fs::directory_iterator it(card->dir, ec), end; !ec && it != end; it.increment(ec))
        files.push_back(it->path());
    // Sorting makes handles follow file-name order, so the same directory always yields objects in
    // the same order.
    std::sort(files.begin(), files.end());
    // cert-<hexid>[.<anything>].der and key-<hexid>[.<anything>].der, in name order.
    for (const auto &f : files) {
        std::string name = f.filename().string();
        if (f.extension() != ".der")
            continue;
        vr_object obj;
        std::string rest;
        if (name.rfind("cert-", 0) == 0) {
            obj.cls = CKO_CERTIFICATE;
            rest = name.substr(5);
        } else if (name.rfind("key-", 0) == 0) {
            obj.cls = CKO_PRIVATE_KEY;
            rest = name.substr(4);
        } else {
            continue;
        }
        // For example, "cert-01ab.sign.der" leaves rest "01ab.sign.der", so hex is "01ab" and the
        // id is {0x01, 0xab}.
        std::string hex = rest.substr(0, rest.find('.'));
        std::vector<uint8_t> der;
        if (!hex_to_bytes(hex, obj.id) || !read_bytes(f, der))
            continue;
        // replace_extension swaps only the last extension, so cert-01ab.sign.der looks for
        // cert-01ab.sign.label.
        fs::path label_file = f;
        label_file.replace_extension(".label");
        std::string label;
        if (read_file(label_file, label))
            obj.label = trim(label);
        if (obj.cls == CKO_CERTIFICATE) {
            obj.value = der;
        } else {
            // A key whose modulus and exponent cannot be read is dropped entirely.
            if (!vreader_rsa_public_parts(der, obj.modulus, obj.exponent))
                continue;
            obj.key_der = der;
        }
        // A handle is taken only once the object is accepted, so skipped files use none.
        obj.handle = next_object++;
        card->objects.push_back(obj);
    }
    return card;
}

CK_ULONG slot_total(void)
{
    return static_cast<CK_ULONG>(slots.size());
}

// Brings the cached card of a slot in line with its directory.
std::shared_ptr<vr_card> refresh_slot(CK_SLOT_ID slot)
{
    std::string text;
    // With no card.conf the slot forgets its card; every session on the old card then fails
    // session_card_present.
    if (!read_card_conf(slot, text)) {
        slots[slot].reset();
        return nullptr;
    }
    // The same text is the same card with the same settings.
    if (slots[slot] && slots[slot]->conf_text == text)
        return slots[slot];
    key_values conf = parse_key_values(text);
    std::string instance = instance_of(conf, text);
    // The instance is unchanged but the text differs, so only the settings are replaced. Objects,
    // handles and logged_in stay as they were.
    if (!slots[slot] || slots[slot]->instance != instance)
        slots[slot] = load_card(slot, instance, conf);
    else
        slots[slot]->conf = conf;
    slots[slot]->conf_text = text;
    return slots[slot];
}

// Only ever grows; the new slots start empty. event_seen grows with slots so C_WaitForSlotEvent
// can index both by the same slot ID.
void grow_to(CK_ULONG n)
{
    if (slots.size() < n) {
        slots.resize(n);
        event_seen.resize(n);
    }
}

// From card.conf, default 3.
CK_ULONG pin_tries_max(const vr_card &card)
{
    return conf_number(card.conf, "pin_tries_max", 3);
}

// ROOT/readerN/card/pin_tries holds the tries left. With no file the count is full; text that
// to_number cannot read also falls back to the maximum.
CK_ULONG pin_tries_left(const vr_card &card)
{
    std::string text;
    if (!cached_text(card.dir / "pin_tries", text))
        return pin_tries_max(card);
    return to_number(trim(text), pin_tries_max(card));
}

// The count lives in the card directory, so it outlasts sessions, logins and module restarts.
void set_pin_tries_left(const vr_card &card, CK_ULONG n)
{
    write_file_atomic(card.dir / "pin_tries", std::to_string(n) + "\n");
}

// Trailing CR and LF are stripped, so a pin file written by an editor still matches. A missing
// file reads as an empty PIN.
std::string card_pin(const vr_card &card)
{
    std::string pin;
    if (!cached_text(card.dir / "pin", pin))
        return std::string();
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r'))
        pin.pop_back();
    return pin;
}

// With a maximum of 3: 3 left gives no flags, 2 left gives COUNT_LOW, 1 left gives COUNT_LOW and
// FINAL_TRY, and 0 left gives LOCKED alone. With a maximum of 1, one try left gives FINAL_TRY
// only.
CK_FLAGS pin_flags(const vr_card &card)
{
    CK_ULONG max = pin_tries_max(card), left = pin_tries_left(card);
    CK_FLAGS f = 0;
    if (left == 0)
        return CKF_USER_PIN_LOCKED;
    if (left < max)
        f |= CKF_USER_PIN_COUNT_LOW;
    if (left == 1)
        f |= CKF_USER_PIN_FINAL_TRY;
    return f;
}

// Checks a PIN against the card and keeps the retry counter.
CK_RV check_pin(const vr_card &card, CK_UTF8CHAR_PTR pin, CK_ULONG len)
{
    // A locked card refuses before any comparison, so even the right PIN fails once the count
    // reaches 0.
    CK_ULONG left = pin_tries_left(card);
    if (left == 0)
        return CKR_PIN_LOCKED;
    std::string want = card_pin(card);
    // The length is compared first; memcmp runs only for a nonzero length, which keeps a null pin
    // pointer with length 0 out of memcmp.
    bool same = len == want.size() && (len == 0 || std::memcmp(pin, want.data(), len) == 0);
    if (same) {
        // A success resets the counter, but writes the file only when the counter is below the
        // maximum.
        if (left != pin_tries_max(card))
            set_pin_tries_left(card, pin_tries_max(card));
        return CKR_OK;
    }
    // Each wrong PIN costs one try. From 1 left the count goes to 0, and the next attempt gets
    // CKR_PIN_LOCKED.
    set_pin_tries_left(card, left - 1);
    return CKR_PIN_INCORRECT;
}

// The pointer is into a map node, so it stays valid until that session is erased.
CK_RV find_session(CK_SESSION_HANDLE h, vr_session **out)
{
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    auto it = sessions.find(h);
    if (it == sessions.end())
        return CKR_SESSION_HANDLE_INVALID;
    *out = &it->second;
    return CKR_OK;
}

// A session lives only as long as the card it was opened on.
CK_RV session_card_present(vr_session *s)
{
    // refresh_slot may replace or drop the slot's card; a pointer mismatch means the session's
    // card is gone.
    if (refresh_slot(s->slot) != s->card)
        return CKR_DEVICE_REMOVED;
    return CKR_OK;
}

// The checks a call on a session starts with: the module initialised, the
// session open and its card still the one it was opened on; then, where call
// names one, the failure the slot's files give that call (the calls with keys
// of their own look those up themselves). The caller holds the lock.
CK_RV session_call(CK_SESSION_HANDLE h, const char *call, vr_session **out)
{
    CK_RV rv = find_session(h, out);
    if (rv == CKR_OK)
        rv = session_card_present(*out);
    if (rv == CKR_OK && call != nullptr)
        rv = slot_failure((*out)->slot, {call});
    return rv;
}

// Private keys stay hidden while the card is not logged in and read as an unknown handle. Handles
// of another card are never found, because only this card's objects are searched.
const vr_object *find_object(const vr_card &card, CK_OBJECT_HANDLE h)
{
    for (const auto &o : card.objects)
        if (o.handle == h && (o.cls != CKO_PRIVATE_KEY || card.logged_in))
            return &o;
    return nullptr;
}

// Native byte order and width of CK_ULONG, the encoding PKCS#11 uses for ulong attributes.
void put_ulong(std::vector<uint8_t> &out, CK_ULONG v)
{
    out.resize(sizeof v);
    std::memcpy(out.data(), &v, sizeof v);
}

void put_bool(std::vector<uint8_t> &out, bool v)
{
    out.assign(1, v ? CK_TRUE : CK_FALSE);
}

// The encoded value of one attribute; false when the object has no such attribute.
bool attribute_of(const vr_object &o, CK_ATTRIBUTE_TYPE type, std::vector<uint8_t> &out)
{
    // Key-only and certificate-only attributes report "no such attribute" on the other class.
    bool key = o.cls == CKO_PRIVATE_KEY;
    switch (type) {
    case CKA_CLASS:
        put_ulong(out, o.cls);
        return true;
    case CKA_TOKEN:
        put_bool(out, true);
        return true;
    case CKA_PRIVATE:
        put_bool(out, key);
        return true;
    // Raw label bytes with no terminator.
    case CKA_LABEL:
        out.assign(o.label.begin(), o.label.end());
        return true;
    case CKA_ID:
        out = o.id;
        return true;
    case CKA_VALUE:
        if (key)
            return false;
        out = o.value;
        return true;
    case CKA_CERTIFICATE_TYPE:
        if (key)
            return false;
        put_ulong(out, CKC_X_509);
        return true;
    case CKA_KEY_TYPE:
        if (!key)
            return false;
        put_ulong(out, CKK_RSA);
        return true;
    case CKA_SIGN:
    case CKA_SENSITIVE:
        if (!key)
            return false;
        put_bool(out, true);
        return true;
    case CKA_MODULUS:
        if (!key)
            return false;
        out = o.modulus;
        return true;
    case CKA_PUBLIC_EXPONENT:
        if (!key)
            return false;
        out = o.exponent;
        return true;
    case CKA_MODULUS_BITS:
        if (!key)
            return false;
        // Counted from the stored modulus bytes; a 256-byte modulus reports 2048.
        put_ulong(out, o.modulus.size() * 8);
        return true;
    default:
        return false;
    }
}

// Every template entry must exist on the object and equal it byte for byte, including its length.
// An empty template matches every object; a zero-length entry matches only an empty attribute.
bool matches(const vr_object &o, const CK_ATTRIBUTE *tmpl, CK_ULONG count)
{
    std::vector<uint8_t> have;
    for (CK_ULONG i = 0; i < count; ++i) {
        if (!attribute_of(o, tmpl[i].type, have))
            return false;
        if (have.size() != tmpl[i].ulValueLen)
            return false;
        if (!have.empty() && std::memcmp(have.data(), tmpl[i].pValue, have.size()) != 0)
            return false;
    }
    return true;
}

// Counting by card pointer means sessions left over from a removed card do not count against the
// card now in the slot.
CK_ULONG count_sessions(const std::shared_ptr<vr_card> &card, bool rw_only)
{
    CK_ULONG n = 0;
    for (const auto &s : sessions)
        if (s.second.card == card && (!rw_only || (s.second.flags & CKF_RW_SESSION)))
            ++n;
    return n;
}

void close_session(std::map<CK_SESSION_HANDLE, vr_session>::iterator it)
{
    // Copied before erase, because it points into the node being removed.
    std::shared_ptr<vr_card> card = it->second.card;
    CK_SLOT_ID slot = it->second.slot;
    sessions.erase(it);
    // The login belongs to the token and ends with the application's last
    // session on it, unless "keep_login=1" plays a middleware that keeps it
    // until C_Logout (or the card leaves).
    if (card && count_sessions(card, false) == 0 &&
        mode_of(read_slot_faults(slot), "keep_login") == 0)
        card->logged_in = false;
}

// The number of readers comes from ROOT/readers, default 2, and cards from earlier runs are
// forgotten. event_seen is primed with the cards present now, so the first C_WaitForSlotEvent does
// not report cards that were already inserted. It always returns CKR_OK.
CK_RV reset_state(void)
{
    set_root();
    reader_count = to_number(
        [] {
            std::string t;
            read_file(root / "readers", t);
            return trim(t);
        }(),
        2);
    key_values modes = root_faults();
    grow_left = conf_number(modes, "grow_slot_list", 0);
    // For example, 0 becomes 1 and 5000 becomes 1000.
    poll_ms = std::clamp(conf_number(modes, "poll_ms", 20), 1UL, 1000UL);
    slots.assign(reader_count, nullptr);
    event_seen.assign(reader_count, std::string());
    for (CK_SLOT_ID i = 0; i < reader_count; ++i) {
        std::string inst;
        if (card_identity(i, inst))
            event_seen[i] = inst;
    }
    sessions.clear();
    return CKR_OK;
}

// --- The functions of the list --------------------------------------------------

CK_RV CK_CALL vr_Initialize(CK_VOID_PTR pInitArgs)
{
    // The order matters here. set_root comes first so tracing and the fault files use the current
    // root. The failure checks come before reset_state, so a failed C_Initialize leaves
    // initialized false and the old state untouched.
    std::lock_guard<module_mutex> hold(lock);
    if (initialized)
        return CKR_CRYPTOKI_ALREADY_INITIALIZED;
    if (pInitArgs) {
        auto *args = static_cast<CK_C_INITIALIZE_ARGS *>(pInitArgs);
        if (args->pReserved)
            return CKR_ARGUMENTS_BAD;
        // Counts the mutex callbacks supplied; only none or all four are accepted.
        int given =
            !!args->CreateMutex + !!args->DestroyMutex + !!args->LockMutex + !!args->UnlockMutex;
        if (given != 0 && given != 4)
            return CKR_ARGUMENTS_BAD;
        // Our own locks are OS locks, so supplied mutex callbacks are not needed.
    }
    set_root();
    trace_call("C_Initialize");
    file_cache_watch();
    CK_RV rv = root_failure({"C_Initialize"});
    if (rv == CKR_OK && card_service_down())
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK)
        return rv;
    reset_state();
    initialized = true;
    // Lets a C_WaitForSlotEvent still waiting from before notice that the module was restarted.
    ++generation;
    return CKR_OK;
}

CK_RV CK_CALL vr_Finalize(CK_VOID_PTR pReserved)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_Finalize");
    // pReserved is checked before initialization, so a non-null value gives CKR_ARGUMENTS_BAD even
    // on a module that is not initialised.
    if (pReserved)
        return CKR_ARGUMENTS_BAD;
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    initialized = false;
    ++generation;
    sessions.clear();
    slots.clear();
    file_cache_close();
    // A waiting C_WaitForSlotEvent wakes, sees initialized false and returns
    // CKR_CRYPTOKI_NOT_INITIALIZED.
    wake.notify_all();
    return CKR_OK;
}

CK_RV CK_CALL vr_GetInfo(CK_INFO_PTR pInfo)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_GetInfo");
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pInfo)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = root_failure({"C_GetInfo"});
    if (rv != CKR_OK)
        return rv;
    // Zeroing first leaves the flags and reserved fields at 0; the text fields are then padded
    // with spaces.
    std::memset(pInfo, 0, sizeof *pInfo);
    pInfo->cryptokiVersion = CK_VERSION{2, 20};
    pad_copy(pInfo->manufacturerID, sizeof pInfo->manufacturerID, "VeskanVAV test");
    pad_copy(pInfo->libraryDescription, sizeof pInfo->libraryDescription, "Virtual card reader");
    pInfo->libraryVersion = CK_VERSION{1, 0};
    return CKR_OK;
}

CK_RV CK_CALL vr_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_GetSlotList");
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pulCount)
        return CKR_ARGUMENTS_BAD;
    // The fault key tells a size query (NULL list) from a fill call, and the plain "C_GetSlotList"
    // key covers both.
    CK_RV rv =
        root_failure({pSlotList ? "C_GetSlotList(buf)" : "C_GetSlotList(NULL)", "C_GetSlotList"});
    if (rv == CKR_OK && card_service_down())
        rv = CKR_GENERAL_ERROR;
    if (rv != CKR_OK)
        return rv;
    // "A reader is plugged in" between the caller's calls.
    if (grow_left > 0) {
        // With grow_slot_list=2 and 2 readers, the first call reports 3 slots and the second
        // reports 4; from then on the count stays at 4.
        --grow_left;
        grow_to(slot_total() + 1);
    }
    std::vector<CK_SLOT_ID> list;
    // With tokenPresent set, each slot is refreshed, which loads a newly inserted card.
    for (CK_SLOT_ID i = 0; i < slot_total(); ++i)
        if (!tokenPresent || refresh_slot(i))
            list.push_back(i);
    // Size query: only the count is returned.
    if (!pSlotList) {
        *pulCount = list.size();
        return CKR_OK;
    }
    // The needed count is returned and nothing is written to the list.
    if (*pulCount < list.size()) {
        *pulCount = list.size();
        return CKR_BUFFER_TOO_SMALL;
    }
    std::copy(list.begin(), list.end(), pSlotList);
    *pulCount = lied_length(list.size(), conf_number(root_faults(), "lie_slot_count", 0), false);
    return CKR_OK;
}

// The checks every call that names a slot starts with; the caller holds the lock.
CK_RV check_slot_call(CK_SLOT_ID slotID, const void *out)
{
    // Checked in this order: initialised, slot in range, output pointer given.
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (slotID >= slot_total())
        return CKR_SLOT_ID_INVALID;
    return out != nullptr ? CKR_OK : CKR_ARGUMENTS_BAD;
}

CK_RV CK_CALL vr_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_GetSlotInfo");
    CK_RV checked = check_slot_call(slotID, pInfo);
    if (checked != CKR_OK)
        return checked;
    CK_RV rv = slot_failure(slotID, {"C_GetSlotInfo"});
    if (rv != CKR_OK)
        return rv;
    // With no card the slot still answers, using the defaults and no token-present flag.
    std::shared_ptr<vr_card> card = refresh_slot(slotID);
    key_values none;
    const key_values &conf = card ? card->conf : none;
    std::memset(pInfo, 0, sizeof *pInfo);
    pad_copy(
        pInfo->slotDescription, sizeof pInfo->slotDescription,
        conf_text(conf, "slot_description", ("Virtual Reader " + std::to_string(slotID)).c_str()));
    pad_copy(pInfo->manufacturerID, sizeof pInfo->manufacturerID,
             conf_text(conf, "slot_manufacturer", "VeskanVAV test"));
    // A card's slot_flags replaces the whole default, token-present bit included.
    pInfo->flags = conf_number(conf, "slot_flags",
                               CKF_REMOVABLE_DEVICE | CKF_HW_SLOT | (card ? CKF_TOKEN_PRESENT : 0));
    pInfo->hardwareVersion = conf_version(conf, "slot_hardware_version", CK_VERSION{1, 0});
    pInfo->firmwareVersion = conf_version(conf, "slot_firmware_version", CK_VERSION{1, 0});
    return CKR_OK;
}

CK_RV CK_CALL vr_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_GetTokenInfo");
    CK_RV checked = check_slot_call(slotID, pInfo);
    if (checked != CKR_OK)
        return checked;
    CK_RV rv = slot_failure(slotID, {"C_GetTokenInfo"});
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<vr_card> card = refresh_slot(slotID);
    if (!card)
        return CKR_TOKEN_NOT_PRESENT;
    const key_values &c = card->conf;
    std::memset(pInfo, 0, sizeof *pInfo);
    pad_copy(pInfo->label, sizeof pInfo->label, conf_text(c, "label", "VAV-pas"));
    pad_copy(pInfo->manufacturerID, sizeof pInfo->manufacturerID,
             conf_text(c, "manufacturer", "VeskanVAV test"));
    pad_copy(pInfo->model, sizeof pInfo->model, conf_text(c, "model", "Virtual card"));
    pad_copy(pInfo->serialNumber, sizeof pInfo->serialNumber, conf_text(c, "serial", "0"));
    // token_flags replaces only the defaults; the PIN state flags from pin_flags are always added
    // on top.
    pInfo->flags =
        conf_number(c, "token_flags",
                    CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED) |
        pin_flags(*card);
    pInfo->ulMaxSessionCount = conf_number(c, "max_sessions", 16);
    // Counted live, so the numbers follow C_OpenSession and C_CloseSession exactly.
    pInfo->ulSessionCount = count_sessions(card, false);
    pInfo->ulMaxRwSessionCount = conf_number(c, "max_rw_sessions", 16);
    pInfo->ulRwSessionCount = count_sessions(card, true);
    pInfo->ulMaxPinLen = conf_number(c, "max_pin_len", 8);
    pInfo->ulMinPinLen = conf_number(c, "min_pin_len", 4);
    pInfo->ulTotalPublicMemory = conf_number(c, "total_public_memory", CK_UNAVAILABLE_INFORMATION);
    pInfo->ulFreePublicMemory = conf_number(c, "free_public_memory", CK_UNAVAILABLE_INFORMATION);
    pInfo->ulTotalPrivateMemory =
        conf_number(c, "total_private_memory", CK_UNAVAILABLE_INFORMATION);
    pInfo->ulFreePrivateMemory = conf_number(c, "free_private_memory", CK_UNAVAILABLE_INFORMATION);
    pInfo->hardwareVersion = conf_version(c, "hardware_version", CK_VERSION{1, 0});
    pInfo->firmwareVersion = conf_version(c, "firmware_version", CK_VERSION{1, 0});
    // With no utc_time the field is all spaces.
    pad_copy(pInfo->utcTime, sizeof pInfo->utcTime, conf_text(c, "utc_time", ""));
    return CKR_OK;
}

CK_RV CK_CALL vr_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    // unique_lock because wait_for must release the module lock while sleeping, so other calls can
    // run during the wait.
    std::unique_lock<module_mutex> hold(lock);
    trace_call("C_WaitForSlotEvent");
    if (!initialized)
        return CKR_CRYPTOKI_NOT_INITIALIZED;
    if (!pSlot || pReserved)
        return CKR_ARGUMENTS_BAD;
    CK_RV rv = root_failure({"C_WaitForSlotEvent"});
    if (rv != CKR_OK)
        return rv;
    // Captured before the loop so a Finalize followed by an Initialize during a sleep is not
    // mistaken for the same run.
    unsigned long gen = generation;
    for (;;) {
        // Checked on every round, so a service going down also ends a blocking wait.
        if (card_service_down())
            return CKR_GENERAL_ERROR;
        // Changes since the last report are compared against what was last
        // reported, so an event between two calls is never lost.
        for (CK_SLOT_ID i = 0; i < slot_total(); ++i) {
            std::string inst;
            // A reader with no card compares as the empty string.
            if (!card_identity(i, inst))
                inst.clear();
            // The lowest changed slot is reported first; other changed slots are reported on later
            // calls. If a card is swapped for one with another instance between polls, only
            // "inserted" is reported.
            if (inst != event_seen[i]) {
                event_seen[i] = inst;
                *pSlot = i;
                trace("slot_event slot=" + std::to_string(i) +
                      (inst.empty() ? " removed" : " inserted"));
                return CKR_OK;
            }
        }
        // Non-blocking callers get CKR_NO_EVENT after a single scan.
        if (flags & CKF_DONT_BLOCK)
            return CKR_NO_EVENT;
        // Returns on timeout or notify; a spurious wake-up only starts another scan.
        wake.wait_for(hold, std::chrono::milliseconds(poll_ms));
        if (!initialized || generation != gen)
            return CKR_CRYPTOKI_NOT_INITIALIZED;
    }
}

// The parallel-session check comes after the slot checks and before the fault file, so a
// non-serial open never reaches an injected failure.
CK_RV CK_CALL vr_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR, CK_NOTIFY,
                             CK_SESSION_HANDLE_PTR phSession)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_OpenSession");
    CK_RV checked = check_slot_call(slotID, phSession);
    if (checked != CKR_OK)
        return checked;
    if (!(flags & CKF_SERIAL_SESSION))
        return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
    CK_RV rv = slot_failure(slotID, {"C_OpenSession"});
    if (rv != CKR_OK)
        return rv;
    std::shared_ptr<vr_card> card = refresh_slot(slotID);
    if (!card)
        return CKR_TOKEN_NOT_PRESENT;
    // Both limits default to 16, and CK_EFFECTIVELY_INFINITE turns a limit off. With
    // max_sessions=1, the second open on that card gets CKR_SESSION_COUNT.
    CK_ULONG max = conf_number(card->conf, "max_sessions", 16);
    CK_ULONG max_rw = conf_number(card->conf, "max_rw_sessions", 16);
    if (max != CK_EFFECTIVELY_INFINITE && count_sessions(card, false) >= max)
        return CKR_SESSION_COUNT;
    if ((flags & CKF_RW_SESSION) && max_rw != CK_EFFECTIVELY_INFINITE &&
        count_sessions(card, true) >= max_rw)
        return CKR_SESSION_COUNT;
    vr_session s;
    s.slot = slotID;
    s.card = card;
    s.flags = flags;
    CK_SESSION_HANDLE h = next_session++;
    sessions[h] = s;
    *phSession = h;
    return CKR_OK;
}

CK_RV CK_CALL vr_CloseSession(CK_SESSION_HANDLE hSession)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_CloseSession");
    vr_session *s = nullptr;
    // find_session rather than session_call, so a session whose card was removed can still be
    // closed.
    CK_RV rv = find_session(hSession, &s);
    if (rv != CKR_OK)
        return rv;
    // An injected failure still closes the session, so that none piles up.
    rv = slot_failure(s->slot, {"C_CloseSession"});
    // Looked up again because close_session takes an iterator, not the pointer.
    close_session(sessions.find(hSession));
    return rv;
}

CK_RV CK_CALL vr_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin,
                       CK_ULONG ulPinLen)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_Login");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, "C_Login", &s);
    if (rv != CKR_OK)
        return rv;
    // Only the normal user is supported; a security officer login gets CKR_USER_TYPE_INVALID.
    if (userType != CKU_USER)
        return CKR_USER_TYPE_INVALID;
    // A null PIN is accepted only with length 0.
    if (!pPin && ulPinLen)
        return CKR_ARGUMENTS_BAD;
    // Login state is per card, so logging in on a second session of the same card gets this error.
    if (s->card->logged_in)
        return CKR_USER_ALREADY_LOGGED_IN;
    rv = check_pin(*s->card, pPin, ulPinLen);
    if (rv == CKR_OK)
        s->card->logged_in = true;
    return rv;
}

CK_RV CK_CALL vr_Logout(CK_SESSION_HANDLE hSession)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_Logout");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, "C_Logout", &s);
    if (rv != CKR_OK)
        return rv;
    if (!s->card->logged_in)
        return CKR_USER_NOT_LOGGED_IN;
    // Logout affects every session on the card, because logged_in lives on the card.
    s->card->logged_in = false;
    // Private objects become invisible: operations on them end.
    for (auto &other : sessions)
        if (other.second.card == s->card) {
            other.second.sign_active = false;
            other.second.find_active = false;
        }
    return CKR_OK;
}

CK_RV CK_CALL vr_SetPIN(CK_SESSION_HANDLE hSession, CK_UTF8CHAR_PTR pOldPin, CK_ULONG ulOldLen,
                        CK_UTF8CHAR_PTR pNewPin, CK_ULONG ulNewLen)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_SetPIN");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, "C_SetPIN", &s);
    if (rv != CKR_OK)
        return rv;
    // Checked in this order: arguments, read-write session, new PIN length, then the old PIN. Only
    // the last step can cost a try, so a new PIN of bad length leaves the counter alone.
    if ((!pOldPin && ulOldLen) || (!pNewPin && ulNewLen))
        return CKR_ARGUMENTS_BAD;
    if (!(s->flags & CKF_RW_SESSION))
        return CKR_SESSION_READ_ONLY;
    const vr_card &card = *s->card;
    if (ulNewLen < conf_number(card.conf, "min_pin_len", 4) ||
        ulNewLen > conf_number(card.conf, "max_pin_len", 8))
        return CKR_PIN_LEN_RANGE;
    rv = check_pin(card, pOldPin, ulOldLen);
    if (rv != CKR_OK)
        return rv;
    // Written without a trailing newline; card_pin reads it back as is.
    write_file_atomic(card.dir / "pin",
                      std::string(reinterpret_cast<const char *>(pNewPin), ulNewLen));
    return CKR_OK;
}

CK_RV CK_CALL vr_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate,
                                 CK_ULONG ulCount)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_FindObjectsInit");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, "C_FindObjectsInit", &s);
    if (rv != CKR_OK)
        return rv;
    if (!pTemplate && ulCount)
        return CKR_ARGUMENTS_BAD;
    if (s->find_active)
        return CKR_OPERATION_ACTIVE;
    // A session finds with one search at a time; CKR_OPERATION_ACTIVE above stops a second init
    // before C_FindObjectsFinal.
    s->found.clear();
    s->found_pos = 0;
    s->find_calls = 0;
    for (const auto &o : s->card->objects)
        if ((o.cls != CKO_PRIVATE_KEY || s->card->logged_in) && matches(o, pTemplate, ulCount))
            s->found.push_back(o.handle);
    s->find_active = true;
    return CKR_OK;
}

CK_RV CK_CALL vr_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject,
                             CK_ULONG ulMaxObjectCount, CK_ULONG_PTR pulObjectCount)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_FindObjects");
    vr_session *s = nullptr;
    // No fault key is passed to session_call, because the key depends on how many times this
    // search has been called.
    CK_RV rv = session_call(hSession, nullptr, &s);
    if (rv != CKR_OK)
        return rv;
    slot_faults faults = read_slot_faults(s->slot);
    // Counted only while a search is active. The first call consults "C_FindObjects"; a second
    // call in the same search consults "C_FindObjects(next)" first and then "C_FindObjects".
    if (s->find_active && ++s->find_calls > 1)
        rv = failure_of(faults, {"C_FindObjects(next)"});
    if (rv == CKR_OK)
        rv = failure_of(faults, {"C_FindObjects"});
    // Injected failures come before the argument and init checks, so they surface even on calls
    // that would otherwise fail.
    if (rv != CKR_OK)
        return rv;
    if (!phObject || !pulObjectCount)
        return CKR_ARGUMENTS_BAD;
    if (!s->find_active)
        return CKR_OPERATION_NOT_INITIALIZED;
    CK_ULONG n = 0;
    // Hands out at most ulMaxObjectCount handles; once found is used up, calls return CKR_OK with
    // a count of 0.
    while (n < ulMaxObjectCount && s->found_pos < s->found.size())
        phObject[n++] = s->found[s->found_pos++];
    *pulObjectCount = lied_length(n, mode_of(faults, "lie_object_count"), false);
    return CKR_OK;
}

CK_RV CK_CALL vr_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_FindObjectsFinal");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, "C_FindObjectsFinal", &s);
    if (rv != CKR_OK)
        return rv;
    if (!s->find_active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Clears the results so a later C_FindObjectsInit starts fresh.
    s->find_active = false;
    s->found.clear();
    return CKR_OK;
}

CK_RV CK_CALL vr_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject,
                                   CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_GetAttributeValue");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, nullptr, &s);
    if (rv != CKR_OK)
        return rv;
    if (!pTemplate && ulCount)
        return CKR_ARGUMENTS_BAD;
    bool size_query = false;
    // A single null pValue makes the whole call count as a size query when choosing the fault key.
    for (CK_ULONG i = 0; i < ulCount; ++i)
        size_query = size_query || !pTemplate[i].pValue;
    slot_faults faults = read_slot_faults(s->slot);
    rv = failure_of(faults, {size_query ? "C_GetAttributeValue(NULL)" : "C_GetAttributeValue(buf)",
                             "C_GetAttributeValue"});
    if (rv != CKR_OK)
        return rv;
    // A private key while the card is not logged in reads as an invalid handle.
    const vr_object *o = find_object(*s->card, hObject);
    if (!o)
        return CKR_OBJECT_HANDLE_INVALID;
    // The lies apply to every call, or only to call number lie_value_call.
    unsigned long call = ++s->attribute_calls;
    // The counter belongs to the session and counts only calls that got past the fault and handle
    // checks. With lie_value_call=2, only the session's second such call lies; 0 makes every call
    // lie.
    unsigned long only = mode_of(faults, "lie_value_call");
    bool lying = only == 0 || only == call;
    unsigned long lie = lying ? mode_of(faults, "lie_value_length") : 0;
    bool huge = lying && mode_of(faults, "huge_value_length") != 0;
    // "No such length" although the call claims success: a caller must not take it for a size.
    bool unavailable = lying && mode_of(faults, "unavailable_value_length") != 0;
    // Every attribute is answered; the result is the last problem met.
    std::vector<uint8_t> v;
    // The loop does not stop at an error, so every entry gets a length.
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE &a = pTemplate[i];
        if (!attribute_of(*o, a.type, v)) {
            // The length becomes CK_UNAVAILABLE_INFORMATION and the error is kept, but later
            // entries are still filled.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_ATTRIBUTE_TYPE_INVALID;
        } else if (!a.pValue) {
            // Per-entry size answer. unavailable overrides the size entirely, and huge goes to
            // lied_length.
            a.ulValueLen =
                unavailable ? CK_UNAVAILABLE_INFORMATION : lied_length(v.size(), 0, huge);
        } else if (a.ulValueLen < v.size()) {
            // PKCS#11 asks for CK_UNAVAILABLE_INFORMATION here, not the needed size; nothing is
            // copied.
            a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
            rv = CKR_BUFFER_TOO_SMALL;
        } else {
            if (!v.empty())
                std::memcpy(a.pValue, v.data(), v.size());
            // The full value is copied first; only the reported length passes through lied_length
            // with lie_value_length.
            a.ulValueLen = lied_length(v.size(), lie, false);
        }
    }
    // The last problem wins. If entry 1 is too small and entry 3 has an unknown type, the result
    // is CKR_ATTRIBUTE_TYPE_INVALID.
    return rv;
}

CK_RV CK_CALL vr_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                          CK_OBJECT_HANDLE hKey)
{
    std::lock_guard<module_mutex> hold(lock);
    trace_call("C_SignInit");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, "C_SignInit", &s);
    if (rv != CKR_OK)
        return rv;
    // Every refusal below returns before sign_active is set, so a failed init leaves no operation
    // open.
    if (!pMechanism)
        return CKR_ARGUMENTS_BAD;
    if (s->sign_active)
        return CKR_OPERATION_ACTIVE;
    // Only single-part CKM_RSA_PKCS with no parameters is accepted.
    if (pMechanism->mechanism != CKM_RSA_PKCS)
        return CKR_MECHANISM_INVALID;
    if (pMechanism->pParameter || pMechanism->ulParameterLen)
        return CKR_MECHANISM_PARAM_INVALID;
    if (!s->card->logged_in)
        return CKR_USER_NOT_LOGGED_IN;
    const vr_object *key = find_object(*s->card, hKey);
    if (!key || key->cls != CKO_PRIVATE_KEY)
        return CKR_KEY_HANDLE_INVALID;
    s->sign_active = true;
    s->sign_key = hKey;
    return CKR_OK;
}

CK_RV CK_CALL vr_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                      CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen)
{
    std::unique_lock<module_mutex> hold(lock);
    trace_call("C_Sign");
    vr_session *s = nullptr;
    CK_RV rv = session_call(hSession, nullptr, &s);
    if (rv != CKR_OK)
        return rv;
    if (!s->sign_active)
        return CKR_OPERATION_NOT_INITIALIZED;
    // Any outcome but a length answer ends the operation.
    slot_faults faults = read_slot_faults(s->slot);
    // Chosen after the active check, so a fault consulted here also ends the operation through the
    // error path below.
    rv = failure_of(faults, {pSignature ? "C_Sign(buf)" : "C_Sign(NULL)", "C_Sign"});
    if (rv == CKR_OK && (!pulSignatureLen || (!pData && ulDataLen)))
        rv = CKR_ARGUMENTS_BAD;
    const vr_object *key = rv == CKR_OK ? find_object(*s->card, s->sign_key) : nullptr;
    if (rv == CKR_OK && !key)
        rv = CKR_KEY_HANDLE_INVALID;
    // PKCS#1 v1.5 padding needs at least 11 bytes, so a 256-byte modulus accepts at most 245 bytes
    // of data.
    if (rv == CKR_OK && ulDataLen + 11 > key->modulus.size())
        rv = CKR_DATA_LEN_RANGE;
    // Every failure so far ends the operation, and the caller must call C_SignInit again.
    if (rv != CKR_OK) {
        s->sign_active = false;
        return rv;
    }
    CK_ULONG k = key->modulus.size();
    // A length query keeps the operation active so the real call can follow.
    if (!pSignature) {
        *pulSignatureLen = lied_length(k, 0, mode_of(faults, "huge_signature_length") != 0);
        return CKR_OK;
    }
    // A buffer that is too small also keeps the operation active and reports the needed size, k.
    if (*pulSignatureLen < k) {
        *pulSignatureLen = k;
        return CKR_BUFFER_TOO_SMALL;
    }
    // The RSA work runs outside the module lock, so that a slow card does not
    // hold up the slot event wait or other sessions.
    std::vector<uint8_t> key_der = key->key_der;
    // Copies are taken while still locked, because the session may be closed and the slot changed
    // once the lock is released. The card pointer also keeps the card object alive for the removal
    // check.
    std::shared_ptr<vr_card> card = s->card;
    CK_SLOT_ID slot = s->slot;
    unsigned long slow = slow_sign_ms(faults);
    // A PKCS#1 block of modulus size is returned in place of an RSA signature.
    bool unsigned_block = mode_of(faults, "unsigned_signatures") != 0;
    // From here until hold.lock(), no module state may be touched; s and key may already point at
    // freed memory.
    hold.unlock();
    auto started = std::chrono::steady_clock::now();
    if (slow)
        std::this_thread::sleep_for(std::chrono::milliseconds(slow));
    std::vector<uint8_t> sig;
    if (unsigned_block)
        sig = vreader_pkcs1_block(k, pData, ulDataLen);
    else
        rv = vreader_rsa_sign_raw(key_der, pData, ulDataLen, sig);
    // Only the delay and the RSA work are timed, not the waiting for the lock.
    long long us = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    hold.lock();
    trace("sign slot=" + std::to_string(slot) + " us=" + std::to_string(us));
    // s is looked up again because the old pointer may have been freed while the lock was open.
    auto it = sessions.find(hSession);
    // The session was closed while the signature was being made; the result is dropped.
    if (it == sessions.end())
        return CKR_SESSION_CLOSED;
    s = &it->second;
    s->sign_active = false;
    // A card removed or replaced during the signing turns a good signature into
    // CKR_DEVICE_REMOVED.
    if (rv == CKR_OK && refresh_slot(slot) != card)
        rv = CKR_DEVICE_REMOVED;
    if (rv != CKR_OK)
        return rv;
    // pSignature was checked to hold at least k bytes before the unlock.
    std::memcpy(pSignature, sig.data(), sig.size());
    *pulSignatureLen = lied_length(sig.size(), mode_of(faults, "lie_signature_length"), false);
    return CKR_OK;
}

// Everything the service does not use.
#define VR_UNSUPPORTED(name, args)                                                                 \
    CK_RV CK_CALL vr_##name args                                                                   \
    {                                                                                              \
        return CKR_FUNCTION_NOT_SUPPORTED;                                                         \
    }
// These return CKR_FUNCTION_NOT_SUPPORTED at once, with no lock and no initialisation check.
VR_UNSUPPORTED(GetMechanismList, (CK_SLOT_ID, CK_MECHANISM_TYPE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(GetMechanismInfo, (CK_SLOT_ID, CK_MECHANISM_TYPE, CK_MECHANISM_INFO_PTR))
VR_UNSUPPORTED(InitToken, (CK_SLOT_ID, CK_UTF8CHAR_PTR, CK_ULONG, CK_UTF8CHAR_PTR))
VR_UNSUPPORTED(InitPIN, (CK_SESSION_HANDLE, CK_UTF8CHAR_PTR, CK_ULONG))
VR_UNSUPPORTED(CloseAllSessions, (CK_SLOT_ID))
VR_UNSUPPORTED(GetSessionInfo, (CK_SESSION_HANDLE, CK_SESSION_INFO_PTR))
VR_UNSUPPORTED(GetOperationState, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(SetOperationState,
               (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(CreateObject, (CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VR_UNSUPPORTED(CopyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG,
                            CK_OBJECT_HANDLE_PTR))
VR_UNSUPPORTED(DestroyObject, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(GetObjectSize, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ULONG_PTR))
VR_UNSUPPORTED(SetAttributeValue, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG))
VR_UNSUPPORTED(EncryptInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(Encrypt, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(EncryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(EncryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DecryptInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(Decrypt, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DecryptUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DecryptFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DigestInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR))
VR_UNSUPPORTED(Digest, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DigestUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VR_UNSUPPORTED(DigestKey, (CK_SESSION_HANDLE, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(DigestFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(SignUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VR_UNSUPPORTED(SignFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(SignRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(SignRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(VerifyInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(Verify, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG))
VR_UNSUPPORTED(VerifyUpdate, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VR_UNSUPPORTED(VerifyFinal, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VR_UNSUPPORTED(VerifyRecoverInit, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE))
VR_UNSUPPORTED(VerifyRecover, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DigestEncryptUpdate,
               (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DecryptDigestUpdate,
               (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(SignEncryptUpdate,
               (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(DecryptVerifyUpdate,
               (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(GenerateKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG,
                             CK_OBJECT_HANDLE_PTR))
VR_UNSUPPORTED(GenerateKeyPair,
               (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR,
                CK_ULONG, CK_OBJECT_HANDLE_PTR, CK_OBJECT_HANDLE_PTR))
VR_UNSUPPORTED(WrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_OBJECT_HANDLE,
                         CK_BYTE_PTR, CK_ULONG_PTR))
VR_UNSUPPORTED(UnwrapKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_BYTE_PTR,
                           CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_OBJECT_HANDLE_PTR))
VR_UNSUPPORTED(DeriveKey, (CK_SESSION_HANDLE, CK_MECHANISM_PTR, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR,
                           CK_ULONG, CK_OBJECT_HANDLE_PTR))
VR_UNSUPPORTED(SeedRandom, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VR_UNSUPPORTED(GenerateRandom, (CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG))
VR_UNSUPPORTED(GetFunctionStatus, (CK_SESSION_HANDLE))
VR_UNSUPPORTED(CancelFunction, (CK_SESSION_HANDLE))
#undef VR_UNSUPPORTED

} // namespace

// Declared here so function_table can hold it before its definition below.
extern "C" CK_RV CK_CALL C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList);

namespace
{

// The entries follow the field order of CK_FUNCTION_LIST, version 2.20; any change must keep that
// order, or callers get the wrong function.
CK_FUNCTION_LIST function_table = {
    {2, 20},
    vr_Initialize,
    vr_Finalize,
    vr_GetInfo,
    C_GetFunctionList,
    vr_GetSlotList,
    vr_GetSlotInfo,
    vr_GetTokenInfo,
    vr_GetMechanismList,
    vr_GetMechanismInfo,
    vr_InitToken,
    vr_InitPIN,
    vr_SetPIN,
    vr_OpenSession,
    vr_CloseSession,
    vr_CloseAllSessions,
    vr_GetSessionInfo,
    vr_GetOperationState,
    vr_SetOperationState,
    vr_Login,
    vr_Logout,
    vr_CreateObject,
    vr_CopyObject,
    vr_DestroyObject,
    vr_GetObjectSize,
    vr_GetAttributeValue,
    vr_SetAttributeValue,
    vr_FindObjectsInit,
    vr_FindObjects,
    vr_FindObjectsFinal,
    vr_EncryptInit,
    vr_Encrypt,
    vr_EncryptUpdate,
    vr_EncryptFinal,
    vr_DecryptInit,
    vr_Decrypt,
    vr_DecryptUpdate,
    vr_DecryptFinal,
    vr_DigestInit,
    vr_Digest,
    vr_DigestUpdate,
    vr_DigestKey,
    vr_DigestFinal,
    vr_SignInit,
    vr_Sign,
    vr_SignUpdate,
    vr_SignFinal,
    vr_SignRecoverInit,
    vr_SignRecover,
    vr_VerifyInit,
    vr_Verify,
    vr_VerifyUpdate,
    vr_VerifyFinal,
    vr_VerifyRecoverInit,
    vr_VerifyRecover,
    vr_DigestEncryptUpdate,
    vr_DecryptDigestUpdate,
    vr_SignEncryptUpdate,
    vr_DecryptVerifyUpdate,
    vr_GenerateKey,
    vr_GenerateKeyPair,
    vr_WrapKey,
    vr_UnwrapKey,
    vr_DeriveKey,
    vr_SeedRandom,
    vr_GenerateRandom,
    vr_GetFunctionStatus,
    vr_CancelFunction,
    vr_WaitForSlotEvent,
};

} // namespace

// The only export: a root-level "C_GetFunctionList=..." in the root's fail file
// makes it fail, for tests of a library that cannot be bound.
extern "C" CK_RV CK_CALL C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR ppFunctionList)
{
    // Checked before the lock and before any file is read.
    if (!ppFunctionList)
        return CKR_ARGUMENTS_BAD;
    {
        std::lock_guard<module_mutex> hold(lock);
        // Before C_Initialize, set_root has not run, so the root is looked up afresh from the
        // environment and vreader.conf.
        fs::path where = initialized ? root : find_root();
        // The root's fail file is read directly through read_key_values, not through the file
        // cache.
        CK_RV rv = failure_in(read_key_values(where / "fail"), {"C_GetFunctionList"});
        if (rv != CKR_OK)
            return rv;
    }
    *ppFunctionList = &function_table;
    return CKR_OK;
}
