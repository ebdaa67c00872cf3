// Linux: each call is one write() to standard error, so lines of different
// threads never interleave. Wide texts go out as UTF-8.
#include "platform/console.h"
#include "platform/alloc.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <unistd.h>

static void write_stderr(const char *data, size_t length)
{
    while (length > 0) {
        ssize_t n = write(STDERR_FILENO, data, length);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void console_printf(const char *format, ...)
{
    char local[1024];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(local, sizeof local, format, args);
    va_end(args);
    if (n < 0)
        return;
    if (static_cast<size_t>(n) < sizeof local) {
        write_stderr(local, static_cast<size_t>(n));
        return;
    }
    char *text = static_cast<char *>(vav_malloc(static_cast<size_t>(n) + 1));
    if (text == nullptr) {
        // Better a cut line than none.
        write_stderr(local, sizeof local - 1);
        return;
    }
    va_start(args, format);
    vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
    va_end(args);
    write_stderr(text, static_cast<size_t>(n));
    free(text);
}

// Joins the narrow parts and the UTF-8 form of the wide ones into one line.
static void write_line(const char *a, const wchar_t *b, const char *c, const wchar_t *d)
{
    size_t cap = strlen(a) + wcslen(b) * 4 + strlen(c) + (d != nullptr ? wcslen(d) * 4 : 0) + 2;
    char *line = static_cast<char *>(vav_malloc(cap));
    if (line == nullptr)
        return;
    size_t n = static_cast<size_t>(snprintf(line, cap, "%s", a));
    n += wide_to_utf8(b, line + n, cap - n);
    n += static_cast<size_t>(snprintf(line + n, cap - n, "%s", c));
    if (d != nullptr)
        n += wide_to_utf8(d, line + n, cap - n);
    line[n++] = '\n';
    write_stderr(line, n);
    free(line);
}

void console_wide_line(const char *prefix, const wchar_t *text)
{
    write_line(prefix, text, "", nullptr);
}

void console_error_line(const wchar_t *call_name, const wchar_t *text)
{
    write_line("ERROR: ", call_name, ": ", text);
}

void message_box(const wchar_t *text, const wchar_t *caption)
{
    write_line("", caption, ": ", text);
}

bool console_write_out(const char *text_utf8, size_t length)
{
    return fwrite(text_utf8, 1, length, stdout) == length && fflush(stdout) == 0;
}
