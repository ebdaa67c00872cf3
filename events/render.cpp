// Catalog texts rendered for the Linux event writer and message module, which
// hand the finished text on; Windows renders through the event log itself.
#include "events/render.h"
#include "platform/alloc.h"
#include "events/catalog.h"
#include "platform/config.h"
#include "platform/language.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// Expands a catalog text the way the event viewer and FormatMessage do: %1..%99
// take inserts[n-1] (left as they stand when there is no such insert), %0 ends
// the text, %n is a line break, and %%, %., %!, "% " give the character itself.
// A trailing line break of the stored text is dropped.
static void expand(text_buf *out, const char *text, const char *const *inserts, int count,
                   const char *line_break)
{
    const char *p = text;
    while (*p != '\0') {
        if (*p != '%') {
            const char *run = p;
            while (*p != '\0' && *p != '%')
                p++;
            size_t n = static_cast<size_t>(p - run);
            if (*p == '\0')
                while (n > 0 && (run[n - 1] == '\n' || run[n - 1] == '\r'))
                    n--;
            buf_append(out, run, n);
            continue;
        }
        p++;
        if (*p == '\0')
            break;
        if (*p == '0')
            return;
        if (*p >= '1' && *p <= '9') {
            const char *start = p - 1;
            int n = *p++ - '0';
            if (*p >= '0' && *p <= '9')
                n = n * 10 + (*p++ - '0');
            // A printf format such as !s! after the number: the inserts are
            // texts, so it changes nothing here.
            if (*p == '!') {
                const char *end = strchr(p + 1, '!');
                if (end != nullptr)
                    p = end + 1;
            }
            if (n <= count)
                buf_append_str(out, inserts[n - 1]);
            else
                buf_append(out, start, static_cast<size_t>(p - start));
            continue;
        }
        switch (*p) {
        case 'n':
            buf_append_str(out, line_break);
            break;
        case 'r':
            buf_append_str(out, "\r");
            break;
        case 't':
            buf_append_str(out, "\t");
            break;
        case 'b':
            buf_append_str(out, " ");
            break;
        default:
            buf_append(out, p, 1);
            break;
        }
        p++;
    }
}

// Wide insertion strings as UTF-8 copies, freed with free_inserts.
static char **utf8_inserts(const wchar_t *const *strings, int count)
{
    char **inserts = static_cast<char **>(vav_calloc(count > 0 ? count : 1, sizeof(char *)));
    if (inserts == nullptr)
        return nullptr;
    for (int i = 0; i < count; i++) {
        size_t cap = wcslen(strings[i]) * 4 + 1;
        inserts[i] = static_cast<char *>(vav_malloc(cap));
        if (inserts[i] == nullptr) {
            for (int j = 0; j < i; j++)
                free(inserts[j]);
            free(inserts);
            return nullptr;
        }
        wide_to_utf8(strings[i], inserts[i], cap);
    }
    return inserts;
}

static void free_inserts(char **inserts, int count)
{
    for (int i = 0; i < count; i++)
        free(inserts[i]);
    free(inserts);
}

// The catalog's configuration texts name the Windows registry key; rendered
// here (Linux), they name the file the configuration is read from instead.
static const char REGISTRY_KEY[] =
    "[HKEY_LOCAL_MACHINE\\Software\\Halvirn Veskan VAV Revivirozuvu]";

struct phrase {
    const char *from; // "@" stands for the key in brackets
    const char *to;   // "@" stands for the file in brackets
};

// Longest phrases first; the last ones catch the key wherever else it stands.
static const phrase FILE_PHRASES[] = {
    {"the registry key @", "the configuration file @"},
    {"is not REG_SZ. This may indicate that the registry key has been corrupted",
     "is not text. This may indicate that the configuration file has been corrupted"},
    {"de registersleutel @", "het configuratiebestand @"},
    {"is niet van het type REG_SZ. Mogelijk is de registersleutel beschadigd",
     "is geen tekst. Mogelijk is het configuratiebestand beschadigd"},
    {"@", "@"},
};

// Appends text with each "@" replaced by bracket (a format text: the file's
// own "%" signs are doubled so that expand keeps them).
static void append_with_marker(text_buf *out, const char *text, size_t n, const char *bracket)
{
    for (size_t i = 0; i < n; i++) {
        if (text[i] == '@')
            buf_append_str(out, bracket);
        else
            buf_append(out, text + i, 1);
    }
}

// The format with the registry key replaced; null when memory ran out.
static char *name_configuration_file(const char *format)
{
    char path[4096];
    config_location(path, sizeof path);
    text_buf bracket = {};
    buf_append_str(&bracket, "[");
    for (const char *p = path; *p != '\0'; p++)
        buf_append(&bracket, p[0] == '%' ? "%%" : p, p[0] == '%' ? 2 : 1);
    buf_append_str(&bracket, "]");
    text_buf out = {};
    const char *p = format;
    while (!bracket.failed && *p != '\0') {
        bool matched = false;
        for (const phrase &entry : FILE_PHRASES) {
            const char *marker = strchr(entry.from, '@');
            size_t before =
                marker != nullptr ? static_cast<size_t>(marker - entry.from) : strlen(entry.from);
            if (strncmp(p, entry.from, before) != 0)
                continue;
            size_t length = before;
            if (marker != nullptr) {
                if (strncmp(p + before, REGISTRY_KEY, sizeof REGISTRY_KEY - 1) != 0)
                    continue;
                length += sizeof REGISTRY_KEY - 1 + strlen(marker + 1);
                if (strncmp(p + before + sizeof REGISTRY_KEY - 1, marker + 1, strlen(marker + 1)) !=
                    0)
                    continue;
            }
            append_with_marker(&out, entry.to, strlen(entry.to), bracket.data);
            p += length;
            matched = true;
            break;
        }
        if (!matched)
            buf_append(&out, p++, 1);
    }
    bool failed = bracket.failed || out.failed;
    free(bracket.data);
    if (failed) {
        free(out.data);
        return nullptr;
    }
    return out.data;
}

bool render_catalog_text(uint32_t message_id, const wchar_t *const *strings, uint16_t count,
                         const char *line_break, char **text)
{
    *text = nullptr;
    const char *format = catalog_text(message_id, language_is_dutch());
    if (format == nullptr)
        return true;
    char *own_format = nullptr;
    if (strstr(format, REGISTRY_KEY) != nullptr) {
        own_format = name_configuration_file(format);
        if (own_format == nullptr)
            return false;
        format = own_format;
    }
    char **inserts = utf8_inserts(strings, count);
    if (inserts == nullptr) {
        free(own_format);
        return false;
    }
    text_buf out = {};
    expand(&out, format, inserts, count, line_break);
    free_inserts(inserts, count);
    free(own_format);
    if (out.failed) {
        free(out.data);
        return false;
    }
    if (out.data == nullptr) {
        // An empty text: still a text, not a missing one.
        out.data = static_cast<char *>(vav_calloc(1, 1));
        if (out.data == nullptr)
            return false;
    }
    *text = out.data;
    return true;
}
