// The table of configuration values and the one way they are read.
#include "config/settings.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/language.h"
#include "platform/module.h"
#include "platform/os_error.h"

#include <cstdio>
#include <cstring>

namespace
{

// What an absent value means.
enum when_absent {
    ABSENT_IS_REFUSED, // reported as a failed read
    ABSENT_IS_EMPTY,   // a good, empty value
};

// A check of a value read as text: may rewrite it in place and returns 0 to
// take it, or the OS error code of a refusal with *cause in words.
typedef uint32_t (*value_check)(char *value, const char **cause);

uint32_t check_base_url(char *value, const char **cause);

struct setting_entry {
    const char *name;
    size_t size; // the longest value is size - 1 bytes
    when_absent absent;
    uint32_t read_failed_id;     // 0: a refusal is not reported
    uint32_t not_text_id;        // 0: a refusal is not reported
    const char *default_stem;    // non-null: empty or refused gives this module's file name
    const char *install_default; // non-null: written by "/install" when missing
    value_check check;           // null: any text is taken
};

const setting_entry entries[SETTING_COUNT] = {
    {"BaseURL", SETTING_TEXT_SIZE, ABSENT_IS_REFUSED, MSG_BASE_URL_READ_FAILED,
     MSG_BASE_URL_NOT_TEXT, nullptr, "https://vav.veskan.example", check_base_url},
    {"ProxyURL", SETTING_TEXT_SIZE, ABSENT_IS_EMPTY, MSG_PROXY_URL_READ_FAILED,
     MSG_PROXY_URL_NOT_TEXT, nullptr, nullptr, nullptr},
    {"CryptokiLibrary", SETTING_TEXT_SIZE, ABSENT_IS_EMPTY, 0, 0, "vavpkcs11", nullptr, nullptr},
};

// A BaseURL the service must not use is refused like an unreadable one: the
// too long one with the code of a value that does not fit, the others with
// that of invalid data.
uint32_t check_base_url(char *value, const char **cause)
{
    base_url_verdict verdict;
    base_url_fault fault = base_url_judge(value, &verdict);
    if (fault == BASE_URL_GOOD)
        return 0;
    *cause = base_url_fault_text(fault, language_is_dutch());
    return fault == BASE_URL_TOO_LONG ? OS_ERROR_MORE_DATA : OS_ERROR_INVALID_DATA;
}

// A line the reader cannot use is told once, at the start, with its place.
void report_line_without_value(config_store *store)
{
    uint32_t line_number = 0;
    if (config_first_line_without_value(store, &line_number) != 0 || line_number == 0)
        return;
    char path[4096];
    config_location(path, sizeof path);
    char number[16];
    snprintf(number, sizeof number, "%u", static_cast<unsigned>(line_number));
    report_strings(MSG_CONFIG_LINE_WITHOUT_EQUALS, {path, number});
}

} // namespace

bool settings_open(settings *s)
{
    s->store = nullptr;
    memset(s->values, 0, sizeof s->values);
    s->changed_told[0] = '\0';
    if (config_open(&s->store) != 0) {
        s->store = nullptr;
        report_win32_error(MSG_CONFIG_KEY_OPEN_FAILED);
        return false;
    }
    report_line_without_value(s->store);
    return true;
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

bool settings_read(settings *s, setting_id id, char *copy)
{
    const setting_entry &entry = entries[id];
    char value[SETTING_TEXT_SIZE];
    bool is_text = false;
    bool ok = false;
    uint32_t error = s->store != nullptr
                         ? config_read_text(s->store, entry.name, value, entry.size, &is_text)
                         : OS_ERROR_NOT_FOUND;
    if (error == OS_ERROR_NOT_FOUND && entry.absent == ABSENT_IS_EMPTY) {
        value[0] = '\0';
        ok = true;
    } else if (error != 0) {
        if (entry.read_failed_id != 0) {
            os_set_last_error(error);
            report_win32_error(entry.read_failed_id);
        }
    } else if (!is_text) {
        if (entry.not_text_id != 0)
            report_event(entry.not_text_id);
    } else {
        value[entry.size - 1] = '\0';
        ok = true;
        const char *cause = nullptr;
        uint32_t refused = entry.check != nullptr ? entry.check(value, &cause) : 0;
        if (refused != 0) {
            ok = false;
            if (entry.read_failed_id != 0) {
                char code[16];
                snprintf(code, sizeof code, "%08X", static_cast<unsigned>(refused));
                report_strings(entry.read_failed_id, {code, cause});
            }
        }
    }
    if (entry.default_stem != nullptr && (!ok || value[0] == '\0')) {
        module_file_name(entry.default_stem, value, entry.size);
        ok = true;
    }

    std::lock_guard<std::mutex> hold(s->lock);
    if (ok)
        memcpy(s->values[id], value, entry.size);
    if (copy != nullptr)
        memcpy(copy, s->values[id], entry.size);
    return ok;
}

void settings_notice_restart_changes(settings *s)
{
    setting_inspection now;
    settings_inspect(s->store, SETTING_CRYPTOKI_LIBRARY, &now);
    char loaded[SETTING_TEXT_SIZE];
    {
        std::lock_guard<std::mutex> hold(s->lock);
        const char *start = s->values[SETTING_CRYPTOKI_LIBRARY];
        // Not read yet, unreadable now, unchanged, or told already.
        if (start[0] == '\0' || now.effective[0] == '\0' || strcmp(now.effective, start) == 0) {
            s->changed_told[0] = '\0';
            return;
        }
        if (strcmp(now.effective, s->changed_told) == 0)
            return;
        memcpy(s->changed_told, now.effective, sizeof s->changed_told);
        memcpy(loaded, start, sizeof loaded);
    }
    report_strings(MSG_CRYPTOKI_LIBRARY_CHANGED, {now.effective, loaded});
}

void settings_inspect(config_store *store, setting_id id, setting_inspection *out)
{
    const setting_entry &entry = entries[id];
    out->name = entry.name;
    out->value[0] = '\0';
    out->effective[0] = '\0';
    out->is_text = false;
    out->error = store != nullptr
                     ? config_read_text(store, entry.name, out->value, entry.size, &out->is_text)
                     : OS_ERROR_NOT_FOUND;
    if (out->error != 0)
        out->value[0] = '\0';
    bool ok = (out->error == 0 && out->is_text) ||
              (out->error == OS_ERROR_NOT_FOUND && entry.absent == ABSENT_IS_EMPTY);
    if (ok)
        memcpy(out->effective, out->value, entry.size);
    const char *cause = nullptr;
    if (ok && out->error == 0 && entry.check != nullptr && entry.check(out->effective, &cause) != 0)
        out->effective[0] = '\0';
    if (entry.default_stem != nullptr && out->effective[0] == '\0')
        module_file_name(entry.default_stem, out->effective, entry.size);
}

// The scheme's letters in any case, as libcurl takes them.
static bool starts_with_https(const char *url)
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

base_url_fault base_url_judge(char *url, base_url_verdict *out)
{
    static const size_t scheme_length = sizeof "https://" - 1;
    size_t length = strlen(url);
    out->slash_dropped = false;
    if (length == 0) {
        out->fault = BASE_URL_EMPTY;
    } else if (!starts_with_https(url)) {
        out->fault = BASE_URL_NOT_HTTPS;
    } else {
        while (length > scheme_length && url[length - 1] == '/') {
            url[--length] = '\0';
            out->slash_dropped = true;
        }
        char first = url[scheme_length];
        if (first == '\0' || first == '/' || first == ':')
            out->fault = BASE_URL_NO_HOST;
        else if (length > BASE_URL_MAX_LENGTH)
            out->fault = BASE_URL_TOO_LONG;
        else
            out->fault = BASE_URL_GOOD;
    }
    out->length = length;
    return out->fault;
}

const char *base_url_fault_text(base_url_fault fault, bool dutch)
{
    static_assert(BASE_URL_MAX_LENGTH == 1005 && REQUEST_URL_MAX_LENGTH == 1023,
                  "the texts below name these limits");
    switch (fault) {
    case BASE_URL_GOOD:
        break;
    case BASE_URL_EMPTY:
        return dutch ? "de waarde is leeg" : "the value is empty";
    case BASE_URL_NOT_HTTPS:
        return dutch ? "geen https-URL; verzoeken gaan alleen over https"
                     : "not an https URL; requests go over https only";
    case BASE_URL_NO_HOST:
        return dutch ? "geen hostnaam na https://" : "no host name after https://";
    case BASE_URL_TOO_LONG:
        return dutch ? "langer dan 1005 bytes; met het pad van een verzoek zou de URL langer "
                       "worden dan 1023 bytes"
                     : "longer than 1005 bytes; with a request's path the URL would be longer "
                       "than 1023 bytes";
    }
    return "";
}
