// The table of configuration values and the one rule for accepting them. It
// tells nothing: what a read found goes back to the caller (link/settings_report.h).
#include "config/settings.h"
#include "events/message_ids.h"
#include "platform/language.h"
#include "platform/module.h"
#include "platform/os_error.h"

#include <cstring>

namespace
{

// What an absent value means.
enum when_absent {
    ABSENT_IS_REFUSED, // refused, told as a failed read
    ABSENT_IS_EMPTY,   // a good, empty value
};

// A check of a value read as text: may rewrite it in place and returns 0 to
// take it, or the OS error code of a refusal with *cause in words.
typedef uint32_t (*value_check)(char *value, const char **cause);

struct setting_entry {
    const char *name;
    size_t size; // the longest value is size - 1 bytes
    when_absent absent;
    uint32_t read_failed_id;     // 0: a refusal is not told
    uint32_t not_text_id;        // 0: a refusal is not told
    const char *default_stem;    // non-null: empty or refused gives this module's file name
    const char *install_default; // non-null: written by "/install" when missing
    value_check check;           // null: any text is taken
};

// The scheme's letters in any case, as libcurl takes them.
bool starts_with_https(const char *url)
{
    static const char scheme[] = "https://";
    for (size_t i = 0; i < sizeof scheme - 1; i++) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i])
            return false;
    }
    return true;
}

// What the service takes as BaseURL: an https URL with a host that leaves room
// for the longest request path. Trailing slashes are dropped in place, as the
// request path brings its own. A refusal has the code of a value that does not
// fit when too long, else that of invalid data, and its cause in words.
uint32_t check_base_url(char *url, const char **cause)
{
    static_assert(BASE_URL_MAX_LENGTH == 1005 && REQUEST_URL_MAX_LENGTH == 1023,
                  "the texts below name these limits");
    static const size_t scheme_length = sizeof "https://" - 1;
    bool dutch = language_is_dutch();
    size_t length = strlen(url);
    if (length == 0) {
        *cause = dutch ? "de waarde is leeg" : "the value is empty";
        return OS_ERROR_INVALID_DATA;
    }
    if (!starts_with_https(url)) {
        *cause = dutch ? "geen https-URL; verzoeken gaan alleen over https"
                       : "not an https URL; requests go over https only";
        return OS_ERROR_INVALID_DATA;
    }
    while (length > scheme_length && url[length - 1] == '/')
        url[--length] = '\0';
    char first = url[scheme_length];
    if (first == '\0' || first == '/' || first == ':') {
        *cause = dutch ? "geen hostnaam na https://" : "no host name after https://";
        return OS_ERROR_INVALID_DATA;
    }
    if (length > BASE_URL_MAX_LENGTH) {
        *cause = dutch ? "langer dan 1005 bytes; met het pad van een verzoek zou de URL langer "
                         "worden dan 1023 bytes"
                       : "longer than 1005 bytes; with a request's path the URL would be longer "
                         "than 1023 bytes";
        return OS_ERROR_MORE_DATA;
    }
    return 0;
}

const setting_entry entries[SETTING_COUNT] = {
    {"BaseURL", SETTING_TEXT_SIZE, ABSENT_IS_REFUSED, MSG_BASE_URL_READ_FAILED,
     MSG_BASE_URL_NOT_TEXT, nullptr, "https://vav.veskan.example", check_base_url},
    {"ProxyURL", SETTING_TEXT_SIZE, ABSENT_IS_EMPTY, MSG_PROXY_URL_READ_FAILED,
     MSG_PROXY_URL_NOT_TEXT, nullptr, nullptr, nullptr},
    {"CryptokiLibrary", SETTING_TEXT_SIZE, ABSENT_IS_EMPTY, 0, 0, "vavpkcs11", nullptr, nullptr},
};

} // namespace

uint32_t settings_open(settings *s, uint32_t *line_without_value)
{
    s->store = nullptr;
    memset(s->values, 0, sizeof s->values);
    s->changed_told[0] = '\0';
    *line_without_value = 0;
    uint32_t error = config_open(&s->store);
    if (error != 0) {
        s->store = nullptr;
        return error;
    }
    // Only the line is of interest: a file that cannot be read again now fails
    // each value's own read.
    if (config_first_line_without_value(s->store, line_without_value) != 0)
        *line_without_value = 0;
    return 0;
}

void settings_close(settings *s)
{
    if (s->store != nullptr)
        config_close(s->store);
    s->store = nullptr;
}

bool settings_prepare_defaults(const wchar_t **failed_call)
{
    for (const setting_entry &entry : entries) {
        if (entry.install_default != nullptr &&
            config_prepare_text(entry.name, entry.install_default, failed_call) != 0)
            return false;
    }
    return true;
}

bool setting_judge(setting_id id, uint32_t error, bool is_text, char *value, setting_verdict *out)
{
    const setting_entry &entry = entries[id];
    out->id = id;
    out->error = error;
    out->cause = nullptr;
    out->refused = true;
    out->defaulted = false;
    out->read_failed_id = entry.read_failed_id;
    out->not_text_id = entry.not_text_id;
    if (error == OS_ERROR_NOT_FOUND) {
        out->finding = SETTING_ABSENT;
        out->refused = entry.absent == ABSENT_IS_REFUSED;
    } else if (error != 0) {
        out->finding = SETTING_UNREADABLE;
    } else if (!is_text) {
        out->finding = SETTING_NOT_TEXT;
    } else {
        out->finding = SETTING_TEXT;
        out->refused = false;
        value[entry.size - 1] = '\0';
        uint32_t refusal = entry.check != nullptr ? entry.check(value, &out->cause) : 0;
        if (refusal != 0) {
            out->finding = SETTING_INVALID;
            out->error = refusal;
            out->refused = true;
        }
    }
    if (out->refused || out->finding != SETTING_TEXT)
        value[0] = '\0';
    if (entry.default_stem != nullptr && value[0] == '\0') {
        module_file_name(entry.default_stem, value, entry.size);
        out->defaulted = true;
    }
    return !out->refused || out->defaulted;
}

bool settings_read(settings *s, setting_id id, char *copy, setting_verdict *verdict)
{
    const setting_entry &entry = entries[id];
    char value[SETTING_TEXT_SIZE];
    bool is_text = false;
    uint32_t error = s->store != nullptr
                         ? config_read_text(s->store, entry.name, value, entry.size, &is_text)
                         : OS_ERROR_NOT_FOUND;
    setting_verdict found;
    bool ok = setting_judge(id, error, is_text, value, &found);
    if (verdict != nullptr)
        *verdict = found;

    std::lock_guard<std::mutex> hold(s->lock);
    if (ok)
        memcpy(s->values[id], value, entry.size);
    if (copy != nullptr)
        memcpy(copy, s->values[id], entry.size);
    return ok;
}

bool settings_restart_change(settings *s, char *now, char *loaded)
{
    setting_inspection current;
    settings_inspect(s->store, SETTING_CRYPTOKI_LIBRARY, &current);
    std::lock_guard<std::mutex> hold(s->lock);
    const char *start = s->values[SETTING_CRYPTOKI_LIBRARY];
    // Not read yet, unreadable now, unchanged, or returned already.
    if (start[0] == '\0' || current.effective[0] == '\0' || strcmp(current.effective, start) == 0) {
        s->changed_told[0] = '\0';
        return false;
    }
    if (strcmp(current.effective, s->changed_told) == 0)
        return false;
    memcpy(s->changed_told, current.effective, sizeof s->changed_told);
    memcpy(now, current.effective, SETTING_TEXT_SIZE);
    memcpy(loaded, start, SETTING_TEXT_SIZE);
    return true;
}

void settings_inspect(config_store *store, setting_id id, setting_inspection *out)
{
    const setting_entry &entry = entries[id];
    out->name = entry.name;
    out->value[0] = '\0';
    bool is_text = false;
    uint32_t error = store != nullptr
                         ? config_read_text(store, entry.name, out->value, entry.size, &is_text)
                         : OS_ERROR_NOT_FOUND;
    if (error != 0 || !is_text)
        out->value[0] = '\0';
    out->value[entry.size - 1] = '\0';
    memcpy(out->effective, out->value, entry.size);
    setting_judge(id, error, is_text, out->effective, &out->verdict);
}
