#include "encoding/base64.h"
#include "events/message_ids.h"
#include "events/report.h"
#include <cstdint>

static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t base64_encode(const unsigned char *source, size_t count, char *destination)
{
    // Written without count + 2 so that no count can wrap.
    size_t groups = count / 3 + (count % 3 != 0);
    size_t length = 4 * groups;
    if (!destination)
        return length;

    // Last group first: the text of group k lands on bytes 4k..4k+3, which
    // only ever cover source bytes of group k itself (read before writing) and
    // of later groups (already done). That is what makes in-place safe.
    for (size_t k = groups; k-- > 0;) {
        size_t at = 3 * k;
        uint32_t value = static_cast<uint32_t>(source[at]) << 16;
        if (at + 1 < count)
            value |= static_cast<uint32_t>(source[at + 1]) << 8;
        if (at + 2 < count)
            value |= source[at + 2];
        char *out = destination + 4 * k;
        out[0] = alphabet[(value >> 18) & 0x3F];
        out[1] = alphabet[(value >> 12) & 0x3F];
        out[2] = alphabet[(value >> 6) & 0x3F];
        out[3] = alphabet[value & 0x3F];
    }
    if (count % 3 == 1) {
        destination[length - 2] = '=';
        destination[length - 1] = '=';
    } else if (count % 3 == 2) {
        destination[length - 1] = '=';
    }
    destination[length] = 0;
    return length;
}

// Value of one text character, or -1 for a byte outside the alphabet. "=" counts
// as zero bits wherever it stands; only the tail decides the decoded length.
static int decode_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    if (c == '=')
        return 0;
    return -1;
}

bool base64_decode_in_place(char *text, size_t length, size_t *decoded_count)
{
    if (length % 4 != 0) {
        *decoded_count = 0;
        report_event(MSG_BASE64_DECODE_FAILED);
        return false;
    }
    // A failure further on leaves a count of 0, not a partial one.
    *decoded_count = 0;
    size_t count = 3 * (length / 4);
    if (length == 0)
        return true;

    if (text[length - 1] == '=') {
        count--;
        if (text[length - 2] == '=')
            count--;
    } else if (text[length - 2] == '=') {
        count--;
    }

    // Output position 3g + 2 never passes the start of the next group 4g + 4,
    // and a group's four characters are read before its bytes are written.
    size_t out = 0;
    for (size_t in = 0; in < length; in += 4) {
        uint32_t value = 0;
        for (size_t i = 0; i < 4; i++) {
            int bits = decode_value(static_cast<unsigned char>(text[in + i]));
            if (bits < 0) {
                report_event(MSG_BASE64_DECODE_FAILED);
                return false;
            }
            value = value << 6 | static_cast<uint32_t>(bits);
        }
        for (int shift = 16; shift >= 0 && out < count; shift -= 8)
            text[out++] = static_cast<char>((value >> shift) & 0xFF);
    }
    text[count] = 0;
    *decoded_count = count;
    return true;
}
