/*
 * Checks that a byte range is exactly one JSON value by recursive descent over a shared reader
 * cursor. value looks at the first non-blank byte and hands off to container, string, word or
 * number, each of which advances the cursor and returns false at the first byte the grammar
 * refuses. container calls value back for each member or element, and the reader's depth counter
 * caps nesting at 64. json_is_valid then allows only blanks after the value.
 */
#include "tests/fuzz/json_check.h"

#include <cstring>

namespace
{

// at is the cursor and end is one past the last byte, which is never read; depth counts the
// containers now open.
struct reader {
    const char *at;
    const char *end;
    int depth;
};

// Declared ahead because container and value call each other.
bool value(reader *r);

void skip_space(reader *r)
{
    while (r->at < r->end && (*r->at == ' ' || *r->at == '\t' || *r->at == '\n' || *r->at == '\r'))
        r->at++;
}

bool is_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// One UTF-8 character whose lead byte (0x80 or above) has been read: the
// well-formed sequences of RFC 3629, section 4 (no overlong form, no
// surrogate, nothing above U+10FFFF).
bool utf8_rest(reader *r, unsigned char lead)
{
    // These bounds limit the first continuation byte. E0 raises low to A0 to refuse overlong
    // forms, ED lowers high to 9F to refuse surrogates, F0 raises low to 90, and F4 lowers high to
    // 8F to stay at or below U+10FFFF. For example, ED A0 80 is refused because A0 > 9F.
    unsigned char low = 0x80, high = 0xBF;
    int more;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        // Leads 80..C1 (a continuation byte, or a two-byte overlong form) and F5..FF start no
        // valid sequence.
        return false;
    }
    for (int i = 0; i < more; i++) {
        if (r->at == r->end)
            return false;
        unsigned char c = static_cast<unsigned char>(*r->at++);
        if (c < low || c > high)
            return false;
        low = 0x80;
        high = 0xBF;
    }
    return true;
}

bool string(reader *r)
{
    if (r->at == r->end || *r->at != '"')
        return false;
    r->at++;
    while (r->at < r->end) {
        unsigned char c = static_cast<unsigned char>(*r->at++);
        if (c == '"')
            return true;
        if (c < 0x20)
            return false;
        if (c >= 0x80 && !utf8_rest(r, c))
            return false;
        if (c != '\\')
            continue;
        if (r->at == r->end)
            return false;
        // A backslash is below 0x80, so it skips the UTF-8 step and reaches here; every other byte
        // below 0x80 continues the loop before this point.
        char e = *r->at++;
        if (e == 'u') {
            for (int i = 0; i < 4; i++) {
                if (r->at == r->end || !is_hex(*r->at++))
                    return false;
            }
        } else if (strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
            return false;
        }
    }
    return false;
}

bool digits(reader *r)
{
    const char *start = r->at;
    while (r->at < r->end && *r->at >= '0' && *r->at <= '9')
        r->at++;
    return r->at != start;
}

bool number(reader *r)
{
    if (r->at < r->end && *r->at == '-')
        r->at++;
    // A leading 0 is taken alone. In "01" the number ends after the 0, and the caller then fails
    // on the 1.
    if (r->at < r->end && *r->at == '0')
        r->at++;
    else if (!digits(r))
        return false;
    if (r->at < r->end && *r->at == '.') {
        r->at++;
        if (!digits(r))
            return false;
    }
    if (r->at < r->end && (*r->at == 'e' || *r->at == 'E')) {
        r->at++;
        if (r->at < r->end && (*r->at == '+' || *r->at == '-'))
            r->at++;
        if (!digits(r))
            return false;
    }
    return true;
}

bool word(reader *r, const char *text)
{
    size_t n = strlen(text);
    if (static_cast<size_t>(r->end - r->at) < n || memcmp(r->at, text, n) != 0)
        return false;
    r->at += n;
    return true;
}

// Members or elements up to the closing bracket; the opening one is consumed.
bool container(reader *r, char close, bool members)
{
    // The depth check comes first, so the 65th nested opening bracket is refused before any
    // recursion.
    if (++r->depth > 64)
        return false;
    skip_space(r);
    // Only a close right after the opening bracket counts as empty. "[1,]" fails because value
    // meets ']' and number refuses it.
    if (r->at < r->end && *r->at == close) {
        r->at++;
        r->depth--;
        return true;
    }
    for (;;) {
        skip_space(r);
        if (members) {
            if (!string(r))
                return false;
            skip_space(r);
            if (r->at == r->end || *r->at++ != ':')
                return false;
        }
        if (!value(r))
            return false;
        skip_space(r);
        if (r->at == r->end)
            return false;
        char c = *r->at++;
        if (c == close) {
            r->depth--;
            return true;
        }
        if (c != ',')
            return false;
    }
}

bool value(reader *r)
{
    skip_space(r);
    if (r->at == r->end)
        return false;
    switch (*r->at) {
    case '{':
        r->at++;
        return container(r, '}', true);
    case '[':
        r->at++;
        return container(r, ']', false);
    case '"':
        return string(r);
    case 't':
        return word(r, "true");
    case 'f':
        return word(r, "false");
    case 'n':
        return word(r, "null");
    default:
        // Any other byte, a stray letter included, reaches number, which refuses it.
        return number(r);
    }
}

} // namespace

bool json_is_valid(const char *text, size_t length)
{
    reader r = {text, text + length, 0};
    if (!value(&r))
        return false;
    skip_space(&r);
    // Trailing blanks are allowed, but "1 2" is refused because the cursor stops before the 2.
    return r.at == r.end;
}
