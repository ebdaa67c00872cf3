// One portable UTF-8 codec: wchar_t is UTF-16 on Windows and UTF-32 on Linux.
#include "platform/text.h"
#include "platform/alloc.h"

#include <cstdint>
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

void buf_append(text_buf *buf, const char *text, size_t n)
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

void buf_append_str(text_buf *buf, const char *text)
{
    buf_append(buf, text, strlen(text));
}
