/*
 * Parses WinHTTP-style proxy and bypass lists and a proxy script's answer, with no OS calls.
 * next_entry cuts the entries, skipping ';', ',', spaces and tabs. Bypass entries are matched by a
 * case-insensitive glob, and the https entry is chosen by its scheme prefix. A script's answer is
 * split into at most eight entries, with DIRECT kept as an empty text. proxy_list_try puts the
 * remembered entry first and calls the caller's attempt function until one reports done, then
 * records the entry that worked.
 */
#include "platform/machine_proxy.h"

#include <cstdio>
#include <cstring>

// Lowers ASCII letters only, independent of the C locale.
static char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// pattern[0..length) against the whole of text; '*' is any run.
static bool glob(const char *pattern, size_t length, const char *text)
{
    // An exhausted pattern matches only the end of the text.
    if (length == 0)
        return *text == '\0';
    if (*pattern == '*') {
        // Lets the star absorb zero, one, two or more characters, trying the rest of the pattern
        // after each; e.g. "*.lan" against "pc.lan" succeeds once rest points at ".lan".
        for (const char *rest = text;; rest++) {
            if (glob(pattern + 1, length - 1, rest))
                return true;
            // Checked after the attempt, so a trailing star can still match the empty tail.
            if (*rest == '\0')
                return false;
        }
    }
    return *text != '\0' && lower(*pattern) == lower(*text) &&
           glob(pattern + 1, length - 1, text + 1);
}

static bool is_separator(char c)
{
    return c == ';' || c == ' ' || c == '\t' || c == ',';
}

// The next entry of a list separated by ';', ',' or blanks: its start, and its
// length (0 at the end of the list). *cursor moves past it.
static size_t next_entry(const char **cursor, const char **entry)
{
    const char *p = *cursor;
    while (is_separator(*p))
        p++;
    size_t length = 0;
    while (p[length] != '\0' && !is_separator(p[length]))
        length++;
    *entry = p;
    *cursor = p + length;
    // A zero length means only separators, or nothing, remained.
    return length;
}

static bool is_word(const char *entry, size_t length, const char *word)
{
    // The whole entry must match with case ignored, so "PROXYX" is no keyword.
    if (length != strlen(word))
        return false;
    for (size_t i = 0; i < length; i++) {
        if (lower(entry[i]) != lower(word[i]))
            return false;
    }
    return true;
}

bool proxy_bypassed(const char *bypass_list, const char *host)
{
    const char *entry = nullptr;
    for (const char *p = bypass_list;;) {
        size_t length = next_entry(&p, &entry);
        if (length == 0)
            return false;
        // "<local>" is compared with case kept, and it matches only hosts with neither a dot nor a
        // colon, so IPv6 literals are left out.
        if (length == 7 && strncmp(entry, "<local>", 7) == 0) {
            if (strchr(host, '.') == nullptr && strchr(host, ':') == nullptr)
                return true;
        } else if (glob(entry, length, host)) {
            return true;
        }
    }
}

bool proxy_list_https_entry(const char *list, char *proxy, size_t cap)
{
    const char *plain = nullptr;
    size_t plain_length = 0;
    const char *entry = nullptr;
    for (const char *p = list;;) {
        size_t length = next_entry(&p, &entry);
        if (length == 0)
            break;
        const char *equals = static_cast<const char *>(memchr(entry, '=', length));
        if (equals == nullptr) {
            // Keeps the first scheme-less entry as the fallback while looking for https=.
            if (plain == nullptr) {
                plain = entry;
                plain_length = length;
            }
        } else if (equals - entry == 5 && strncmp(entry, "https", 5) == 0) {
            // length - 6 drops "https="; e.g. "https=p:8080", of length 12, writes the 6 bytes
            // "p:8080".
            snprintf(proxy, cap, "%.*s", static_cast<int>(length - 6), equals + 1);
            // An empty value after https= gives false at once, without falling back to the
            // scheme-less entry.
            return proxy[0] != '\0';
        }
    }
    if (plain == nullptr)
        return false;
    snprintf(proxy, cap, "%.*s", static_cast<int>(plain_length), plain);
    return true;
}

// The proxies of a script's answer, in its order; "" for DIRECT.
constexpr size_t MOST_PROXIES = 8;
// Lives on the caller's stack: eight slots of up to 255 characters each.
struct proxy_entries {
    char entry[MOST_PROXIES][256];
    size_t count;
};

static void split_script_answer(const char *list, proxy_entries *out)
{
    out->count = 0;
    const char *entry = nullptr;
    // Entries past the eighth are dropped.
    for (const char *p = list; out->count < MOST_PROXIES;) {
        size_t length = next_entry(&p, &entry);
        if (length == 0)
            return;
        // A script's own words: "PROXY host:port" (WinHTTP leaves them out).
        if (is_word(entry, length, "PROXY") || is_word(entry, length, "HTTP") ||
            is_word(entry, length, "HTTPS"))
            continue;
        // An entry too long for a slot is skipped, not cut short.
        if (length >= sizeof out->entry[0])
            continue;
        char *slot = out->entry[out->count++];
        if (is_word(entry, length, "DIRECT"))
            length = 0;
        memcpy(slot, entry, length);
        slot[length] = '\0';
    }
}

bool proxy_list_first(const char *list, char *proxy, size_t cap)
{
    proxy_entries entries;
    split_script_answer(list, &entries);
    snprintf(proxy, cap, "%s", entries.count > 0 ? entries.entry[0] : "");
    return entries.count > 0;
}

proxy_attempt proxy_list_try(const char *list, char *remembered, size_t cap,
                             proxy_attempt (*attempt)(const char *proxy, void *data), void *data)
{
    proxy_entries entries;
    split_script_answer(list, &entries);
    if (entries.count == 0) {
        // Makes one empty slot, which attempt takes as a direct connection.
        entries.entry[0][0] = '\0';
        entries.count = 1;
    }
    // The remembered entry, when the answer still holds it, goes first.
    size_t order[MOST_PROXIES];
    // first left equal to count means this answer does not hold the remembered entry.
    size_t first = entries.count;
    for (size_t i = 0; i < entries.count && remembered[0] != '\0'; i++) {
        // Direct slots are stored empty, so they are compared under the name DIRECT that
        // remembered uses.
        const char *name = entries.entry[i][0] != '\0' ? entries.entry[i] : "DIRECT";
        if (strcmp(name, remembered) == 0) {
            first = i;
            break;
        }
    }
    size_t n = 0;
    if (first < entries.count)
        order[n++] = first;
    for (size_t i = 0; i < entries.count; i++) {
        if (i != first)
            order[n++] = i;
    }
    // count is at least one here, so this starting value is always replaced by a real attempt's
    // result.
    proxy_attempt result = PROXY_ATTEMPT_UNREACHABLE;
    for (size_t i = 0; i < n; i++) {
        const char *proxy = entries.entry[order[i]];
        result = attempt(proxy, data);
        if (result == PROXY_ATTEMPT_DONE) {
            // Stores the working entry in remembered's form, with DIRECT for the empty one.
            snprintf(remembered, cap, "%s", proxy[0] != '\0' ? proxy : "DIRECT");
            return result;
        }
    }
    // Every proxy was unreachable, so nothing is kept for next time.
    if (cap > 0)
        remembered[0] = '\0';
    return result;
}
