// Linux: the event log is standard error, one line per event, so that journald
// (or a terminal) keeps every event whole. The texts come rendered from the
// layer above (the compiled-in catalog in the locale's language).
#include "platform/eventlog.h"
#include "platform/alloc.h"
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

// The catalog's renderer, given by the layer above when it opens the source.
static eventlog_render_proc renderer;

eventlog_handle eventlog_open(const wchar_t *, eventlog_render_proc render)
{
    renderer = render;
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
    char *text = nullptr;
    if (renderer != nullptr && !renderer(message_id, strings, count, " ", &text)) {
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

    if (text != nullptr) {
        buf_append_str(&line, " ");
        buf_append_str(&line, text);
    } else {
        // Nothing the catalog knows: keep the strings so nothing is lost.
        buf_append_str(&line, " (no text in the catalog)");
        for (int i = 0; i < count; i++) {
            char label[16];
            snprintf(label, sizeof label, " %%%d=", i + 1);
            buf_append_str(&line, label);
            size_t cap = wcslen(strings[i]) * 4 + 1;
            char *insert = static_cast<char *>(vav_malloc(cap));
            if (insert == nullptr) {
                line.failed = true;
                break;
            }
            wide_to_utf8(strings[i], insert, cap);
            buf_append_str(&line, insert);
            free(insert);
        }
    }
    free(text);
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

// The journal (or whoever reads standard error) needs no registration.
bool eventlog_register_source(const wchar_t *, const wchar_t *, uint32_t,
                              const wchar_t **failed_call)
{
    *failed_call = nullptr;
    return true;
}

bool eventlog_unregister_source(const wchar_t *, const wchar_t **failed_call)
{
    *failed_call = nullptr;
    return true;
}

void eventlog_source_query(const wchar_t *, eventlog_source_record *record)
{
    // Events go to standard error: there is no source to register.
    *record = {};
    record->applicable = false;
}
