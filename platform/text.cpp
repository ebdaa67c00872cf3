// One portable UTF-8 codec: wchar_t is UTF-16 on Windows and UTF-32 on Linux.
#include "platform/text.h"
#include "platform/alloc.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static const char32_t REPLACEMENT = 0xFFFD;

// Decodes one character at *p and advances past it.
static char32_t next_code_point(const unsigned char *&p)
{
    unsigned char lead = *p++;
    if (lead < 0x80)
        return lead;
    int extra;
    char32_t cp;
    if ((lead & 0xE0) == 0xC0) {
        extra = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        return REPLACEMENT;
    }
    for (int i = 0; i < extra; i++) {
        if ((*p & 0xC0) != 0x80)
            return REPLACEMENT; // the terminator or a new lead byte is not consumed
        cp = (cp << 6) | (*p++ & 0x3F);
    }
    static const char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (cp < smallest[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return REPLACEMENT;
    return cp;
}

size_t utf8_next(const char *text, char32_t *code_point)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    *code_point = next_code_point(p);
    return static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(text));
}

size_t utf8_cut_length(const char *text, size_t length)
{
    // The last lead byte within a character's reach of the end.
    size_t lead = length;
    while (lead > 0 && length - lead < 3 &&
           (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80)
        --lead;
    if (lead == 0)
        return length;
    unsigned char first = static_cast<unsigned char>(text[lead - 1]);
    size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return length - (lead - 1) < want ? lead - 1 : length;
}

bool is_control_character(char32_t code_point)
{
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F);
}

void url_hide_password(const char *url, char *out, size_t cap)
{
    if (cap == 0)
        return;
    const char *scheme_end = strstr(url, "://");
    const char *authority = scheme_end != nullptr ? scheme_end + 3 : url;
    size_t authority_length = strcspn(authority, "/?#");
    // The user information ends at the last "@" of the authority; its
    // password starts after the first ":".
    const char *at = nullptr;
    for (size_t i = 0; i < authority_length; i++) {
        if (authority[i] == '@')
            at = authority + i;
    }
    const char *colon =
        at != nullptr
            ? static_cast<const char *>(memchr(authority, ':', static_cast<size_t>(at - authority)))
            : nullptr;
    text_buf shown = {};
    if (colon != nullptr) {
        buf_append(&shown, url, static_cast<size_t>(colon + 1 - url));
        buf_append_str(&shown, "***");
        buf_append_str(&shown, at);
    }
    const char *text = colon != nullptr && !shown.failed ? shown.data
                       : colon == nullptr                ? url
                                                         : "***";
    size_t length = strlen(text);
    if (length > cap - 1)
        length = utf8_cut_length(text, cap - 1);
    memcpy(out, text, length);
    out[length] = '\0';
    free(shown.data);
}

size_t utf8_to_wide(const char *text, wchar_t *out, size_t cap)
{
    if (cap == 0)
        return 0;
    size_t n = 0;
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    while (*p != 0) {
        char32_t cp = next_code_point(p);
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0x10000) {
                if (n + 2 >= cap)
                    break;
                cp -= 0x10000;
                out[n++] = static_cast<wchar_t>(0xD800 + (cp >> 10));
                out[n++] = static_cast<wchar_t>(0xDC00 + (cp & 0x3FF));
                continue;
            }
        }
        if (n + 1 >= cap)
            break;
        out[n++] = static_cast<wchar_t>(cp);
    }
    out[n] = L'\0';
    return n;
}

size_t wide_to_utf8(const wchar_t *text, char *out, size_t cap)
{
    if (cap == 0)
        return 0;
    size_t n = 0;
    for (; *text != L'\0'; text++) {
        char32_t cp = static_cast<char32_t>(*text);
        if constexpr (sizeof(wchar_t) == 2) {
            if (cp >= 0xD800 && cp <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(text[1]) - 0xDC00);
                text++;
            }
        }
        if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            cp = REPLACEMENT;
        unsigned char bytes[4];
        size_t len;
        if (cp < 0x80) {
            bytes[0] = static_cast<unsigned char>(cp);
            len = 1;
        } else if (cp < 0x800) {
            bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
            bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 2;
        } else if (cp < 0x10000) {
            bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 3;
        } else {
            bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
            bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
            bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
            bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
            len = 4;
        }
        if (n + len >= cap)
            break;
        for (size_t i = 0; i < len; i++)
            out[n++] = static_cast<char>(bytes[i]);
    }
    out[n] = '\0';
    return n;
}

// Room for n more bytes and the terminator; false (and buf marked) when
// memory ran out.
static bool buf_reserve(text_buf *buf, size_t n)
{
    if (buf->failed)
        return false;
    if (buf->length + n + 1 > buf->cap) {
        size_t cap = buf->cap == 0 ? 256 : buf->cap;
        while (buf->length + n + 1 > cap)
            cap *= 2;
        char *grown = static_cast<char *>(vav_realloc(buf->data, cap));
        if (grown == nullptr) {
            buf->failed = true;
            return false;
        }
        buf->data = grown;
        buf->cap = cap;
    }
    return true;
}

void buf_append(text_buf *buf, const char *text, size_t n)
{
    if (!buf_reserve(buf, n))
        return;
    memcpy(buf->data + buf->length, text, n);
    buf->length += n;
    buf->data[buf->length] = '\0';
}

void buf_append_str(text_buf *buf, const char *text)
{
    buf_append(buf, text, strlen(text));
}

static const char REPLACEMENT_UTF8[] = "\xEF\xBF\xBD";

void buf_append_printable(text_buf *buf, const char *text)
{
    for (const char *p = text; *p != '\0';) {
        char32_t code_point = 0;
        size_t length = utf8_next(p, &code_point);
        if (is_control_character(code_point))
            buf_append(buf, "?", 1);
        else if (code_point == REPLACEMENT)
            buf_append(buf, REPLACEMENT_UTF8, 3);
        else
            buf_append(buf, p, length);
        p += length;
    }
}

static size_t put_bytes(const char *bytes, size_t count, char **cursor)
{
    if (cursor != nullptr) {
        memcpy(*cursor, bytes, count);
        *cursor += count;
    }
    return count;
}

// ASCII that goes out as it is in either form; anything else is looked at
// as a character.
static bool is_plain(unsigned char byte)
{
    return byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\';
}

size_t json_string(const char *text, json_controls controls, char **cursor)
{
    static const char hex[] = "0123456789abcdef";
    size_t n = put_bytes("\"", 1, cursor);
    // Runs of plain ASCII go out in one copy (certificates are long).
    for (const char *p = text; *p != '\0';) {
        size_t run = 0;
        while (p[run] != '\0' && is_plain(static_cast<unsigned char>(p[run])))
            ++run;
        n += put_bytes(p, run, cursor);
        p += run;
        if (*p == '\0')
            break;
        char32_t code_point = 0;
        size_t length = utf8_next(p, &code_point);
        bool escaped = code_point < 0x20 ||
                       (controls == JSON_ESCAPE_CONTROLS && is_control_character(code_point));
        if (code_point == '"' || code_point == '\\') {
            char pair[2] = {'\\', *p};
            n += put_bytes(pair, 2, cursor);
        } else if (escaped) {
            // One form for all of them keeps the measured size a plain count.
            char form[6] = {'\\', 'u', '0', '0', hex[code_point >> 4], hex[code_point & 0xF]};
            n += put_bytes(form, 6, cursor);
        } else if (code_point == REPLACEMENT) {
            // Texts from outside are meant as UTF-8 but nothing guarantees it:
            // anything else goes out as U+FFFD, so that the document stays
            // valid JSON.
            n += put_bytes(REPLACEMENT_UTF8, 3, cursor);
        } else {
            n += put_bytes(p, length, cursor);
        }
        p += length;
    }
    return n + put_bytes("\"", 1, cursor);
}

void buf_append_json_string(text_buf *buf, const char *text, json_controls controls)
{
    size_t n = json_string(text, controls, nullptr);
    if (!buf_reserve(buf, n))
        return;
    char *cursor = buf->data + buf->length;
    json_string(text, controls, &cursor);
    buf->length += n;
    buf->data[buf->length] = '\0';
}
