// Catalog texts rendered for the Linux event writer and message module, which
// hand the finished text on; Windows renders through the event log itself.
#include "events/render.h"
#include "platform/alloc.h"
#include "events/catalog.h"
#include "platform/language.h"
#include "platform/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

// A growing UTF-8 text; a failed allocation marks it so that the caller can
// fail the whole write instead of sending half an event.
struct text_buf {
    char *data;
    size_t length;
    size_t cap;
    bool failed;
};

static void buf_append(text_buf *buf, const char *text, size_t n)
{
    if (buf->failed)
        return;
    if (buf->length + n + 1 > buf->cap) {
        size_t cap = buf->cap == 0 ? 256 : buf->cap;
        while (buf->length + n + 1 > cap)
            cap *= 2;
        char *grown = static_cast<char *>(vav_realloc(buf->data, cap));
        if (grown == nullptr) {
            buf->failed = true;
            return;
        }
        buf->data = grown;
        buf->cap = cap;
    }
    memcpy(buf->data + buf->length, text, n);
    buf->length += n;
    buf->data[buf->length] = '\0';
}

static void buf_append_str(text_buf *buf, const char *text)
{
    buf_append(buf, text, strlen(text));
}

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

bool render_catalog_text(uint32_t message_id, const wchar_t *const *strings, uint16_t count,
                         const char *line_break, char **text)
{
    *text = nullptr;
    const char *format = catalog_text(message_id, language_is_dutch());
    if (format == nullptr)
        return true;
    char **inserts = utf8_inserts(strings, count);
    if (inserts == nullptr)
        return false;
    text_buf out = {};
    expand(&out, format, inserts, count, line_break);
    free_inserts(inserts, count);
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
