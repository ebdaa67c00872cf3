// Linux: the event log is standard error, one line per event, so that journald
// (or a terminal) keeps every event whole. Texts come from the compiled-in
// catalog in the locale's language.
#include "platform/eventlog.h"
#include "events/catalog.h"
#include "platform/os_error.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <unistd.h>

// The one open source: standard error.
static constexpr eventlog_handle STDERR_SOURCE = 2;
static constexpr message_module BUILT_IN_CATALOG = 1;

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
        char *grown = static_cast<char *>(realloc(buf->data, cap));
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

// Dutch when the locale's language is nl (nl, nl_NL.UTF-8, nl_BE, ...).
static bool locale_is_dutch(void)
{
    const char *names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char *name : names) {
        const char *value = getenv(name);
        if (value == nullptr || value[0] == '\0')
            continue;
        return value[0] == 'n' && value[1] == 'l' &&
               (value[2] == '\0' || value[2] == '_' || value[2] == '.' || value[2] == '@' ||
                value[2] == '-');
    }
    return false;
}

// Highest %N of a catalog text, so that load_message_text takes exactly the
// arguments the text asks for.
static int highest_insert(const char *text)
{
    int highest = 0;
    for (const char *p = text; *p != '\0'; p++) {
        if (*p != '%' || p[1] == '\0')
            continue;
        p++;
        if (*p >= '1' && *p <= '9') {
            int n = *p - '0';
            if (p[1] >= '0' && p[1] <= '9')
                n = n * 10 + (*++p - '0');
            if (n > highest)
                highest = n;
        }
    }
    return highest;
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
    char **inserts = static_cast<char **>(calloc(count > 0 ? count : 1, sizeof(char *)));
    if (inserts == nullptr)
        return nullptr;
    for (int i = 0; i < count; i++) {
        size_t cap = wcslen(strings[i]) * 4 + 1;
        inserts[i] = static_cast<char *>(malloc(cap));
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

eventlog_handle eventlog_open(const wchar_t *)
{
    return STDERR_SOURCE;
}

void eventlog_close(eventlog_handle) {}

static const char *syslog_priority(uint32_t message_id)
{
    switch (message_id >> 30) {
    case 3:
        return "<3>";
    case 2:
        return "<4>";
    default:
        return "<6>";
    }
}

static bool write_all(const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            os_set_last_error(static_cast<uint32_t>(errno));
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

bool eventlog_write(eventlog_handle source, uint16_t, uint16_t, uint32_t message_id,
                    const wchar_t *const *strings, uint16_t count)
{
    // Only an opened source takes events; the not-yet-opened value is refused
    // as the Windows event log refuses an invalid handle.
    if (source != STDERR_SOURCE) {
        os_set_last_error(EBADF);
        return false;
    }
    char **inserts = utf8_inserts(strings, count);
    if (inserts == nullptr) {
        os_set_last_error(ENOMEM);
        return false;
    }
    text_buf line = {};
    // Under systemd, stderr goes to the journal, which reads the priority from
    // this prefix.
    if (getenv("JOURNAL_STREAM") != nullptr)
        buf_append_str(&line, syslog_priority(message_id));
    char id[16];
    snprintf(id, sizeof id, "0x%08X", static_cast<unsigned>(message_id));
    buf_append_str(&line, id);

    const char *text = catalog_text(message_id, locale_is_dutch());
    if (text != nullptr) {
        buf_append_str(&line, " ");
        expand(&line, text, inserts, count, " ");
    } else {
        // Nothing the catalog knows: keep the strings so nothing is lost.
        buf_append_str(&line, " (no text in the catalog)");
        for (int i = 0; i < count; i++) {
            char label[16];
            snprintf(label, sizeof label, " %%%d=", i + 1);
            buf_append_str(&line, label);
            buf_append_str(&line, inserts[i]);
        }
    }
    free_inserts(inserts, count);
    if (line.failed) {
        free(line.data);
        os_set_last_error(ENOMEM);
        return false;
    }
    // One event, one line: a line break inside an insertion string (a server's
    // answer, a system text) becomes a space, a CR-LF pair one space.
    size_t kept = 0;
    for (size_t i = 0; i < line.length; i++) {
        char c = line.data[i];
        if (c == '\r' && i + 1 < line.length && line.data[i + 1] == '\n')
            continue;
        line.data[kept++] = (c == '\r' || c == '\n') ? ' ' : c;
    }
    line.length = kept;
    buf_append(&line, "\n", 1);
    bool written = !line.failed && write_all(line.data, line.length);
    if (line.failed)
        os_set_last_error(ENOMEM);
    free(line.data);
    return written;
}

message_module message_module_load(const wchar_t *)
{
    return BUILT_IN_CATALOG;
}

size_t message_module_format(message_module module, uint32_t message_id, va_list *args,
                             wchar_t *buf, size_t cap)
{
    const char *text =
        module == BUILT_IN_CATALOG ? catalog_text(message_id, locale_is_dutch()) : nullptr;
    if (text == nullptr) {
        os_set_last_error(ENOMSG);
        return 0;
    }
    int count = highest_insert(text);
    const wchar_t *strings[99] = {};
    for (int i = 0; i < count; i++)
        strings[i] = va_arg(*args, const wchar_t *);
    char **inserts = utf8_inserts(strings, count);
    if (inserts == nullptr) {
        os_set_last_error(ENOMEM);
        return 0;
    }
    text_buf out = {};
    expand(&out, text, inserts, count, "\n");
    free_inserts(inserts, count);
    if (out.failed || out.length == 0) {
        free(out.data);
        os_set_last_error(out.failed ? ENOMEM : ENOMSG);
        return 0;
    }
    size_t length = utf8_to_wide(out.data, buf, cap);
    free(out.data);
    return length;
}
