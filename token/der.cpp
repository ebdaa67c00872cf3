/*
 * Walks DER-encoded data along a path of expected tags and hands back the contents of the element
 * the path ends on. In a path, DER_OPTIONAL makes the next tag skippable when absent, and
 * DER_DESCEND after a tag moves into that element's contents instead of past it.
 * get_certificate_key_usage uses der_extract three ways: it locates a certificate's extension
 * list, walks each extension to find the key usage identifier, then turns that extension's bit
 * string into a mask. Each step fails as a whole on the first malformed or missing element.
 */
#include "token/der.h"
#include "token/certificate_search.h"

#include <cstring>

bool der_extract(const uint8_t *data, size_t length, const uint8_t *path, size_t path_length,
                 const uint8_t **contents, size_t *contents_length, uint32_t *end_offset)
{
    // Empty data or an empty path fails at once, so data[p] is readable on the first pass.
    if (length == 0 || path_length == 0)
        return false;
    size_t i = 0;
    size_t p = 0;
    // Covers only the next path entry; it is cleared once that entry matches or is skipped.
    bool optional = false;
    // Every bound is tested against the whole data: after the last child of a
    // constructed element the walk simply goes on with what follows it.
    for (;;) {
        uint8_t tag = path[i];
        if (tag == DER_OPTIONAL) {
            optional = true;
            i++;
        } else if (tag != data[p]) {
            if (!optional)
                return false;
            // Leaving p unchanged lets the following path entry be tested against the same
            // element.
            optional = false; // absent optional element: the position stays
            i++;
        } else {
            // A tag needs at least its length byte after it.
            if (p + 1 >= length)
                return false;
            uint8_t b = data[p + 1];
            size_t h;
            size_t c;
            if (b == 0x80) {
                return false; // indefinite length is not DER
            } else if (b < 0x80) {
                h = p + 2;
                c = b;
                if (h >= length)
                    return false;
            } else {
                // Only one or two length octets are read, so lengths above 65535 fail. For
                // example, 0x82 0x01 0x2C gives c = 300 and a 4-byte header.
                if (p + 1 + (b & 0x7Fu) + 1 >= length)
                    return false;
                if (b == 0x81) {
                    c = data[p + 2];
                    h = p + 3;
                } else if (b == 0x82) {
                    c = static_cast<size_t>(data[p + 2]) * 256 + data[p + 3];
                    h = p + 4;
                } else {
                    return false;
                }
            }
            size_t e = h + c;
            // The element must end inside the data; here e equals its end offset, h + c.
            if (e > length)
                return false;
            optional = false;
            if (i + 1 == path_length) {
                // The final element must have contents: an empty one fails.
                if (h >= length || c == 0)
                    return false;
                *contents = data + h;
                *contents_length = c;
                if (end_offset != nullptr)
                    *end_offset = static_cast<uint32_t>(e);
                return true;
            }
            // The descend marker is consumed with its tag, so i moves by 2.
            if (path[i + 1] == DER_DESCEND) {
                p = h;
                i += 2;
            } else {
                p = e;
                i += 1;
            }
        }
        // Running off the data or the path before reaching the final entry is a failure.
        if (p >= length || i >= path_length)
            return false;
    }
}

static const uint8_t EXTENSIONS_PATH[] = {0x30, 0xFF, 0x30, 0xFF, 0xA0, 0x02, 0x30,
                                          0x30, 0x30, 0x30, 0x30, 0xFE, 0x81, 0xFE,
                                          0x82, 0xFE, 0xA3, 0xFF, 0x30};
static const uint8_t EXTENSION_PATH[] = {0x30};
static const uint8_t EXTENSION_ID_PATH[] = {0x06};
static const uint8_t KEY_USAGE_BITS_PATH[] = {0x06, 0xFE, 0x01, 0x04, 0xFF, 0x03};
static const uint8_t KEY_USAGE_OID[] = {0x55, 0x1D, 0x0F};

bool get_certificate_key_usage(const uint8_t *certificate, size_t length, uint16_t *mask)
{
    const uint8_t *extensions;
    size_t extensions_length;
    if (!der_extract(certificate, length, EXTENSIONS_PATH, sizeof EXTENSIONS_PATH, &extensions,
                     &extensions_length, nullptr))
        return false;

    // Every Extension must be well formed and begin with its extnID; the first
    // one with the keyUsage identifier is the one read.
    const uint8_t *key_usage = nullptr;
    size_t key_usage_length = 0;
    const uint8_t *rest = extensions;
    size_t rest_length = extensions_length;
    while (rest_length > 0) {
        const uint8_t *extension;
        size_t extension_length;
        uint32_t end;
        if (!der_extract(rest, rest_length, EXTENSION_PATH, sizeof EXTENSION_PATH, &extension,
                         &extension_length, &end))
            return false;
        const uint8_t *id;
        size_t id_length;
        if (!der_extract(extension, extension_length, EXTENSION_ID_PATH, sizeof EXTENSION_ID_PATH,
                         &id, &id_length, nullptr))
            return false;
        // Later matches are ignored, but every extension is still checked.
        if (key_usage == nullptr && id_length == sizeof KEY_USAGE_OID &&
            memcmp(id, KEY_USAGE_OID, sizeof KEY_USAGE_OID) == 0) {
            key_usage = extension;
            key_usage_length = extension_length;
        }
        // end counts from rest, the data this call was given, so it steps exactly past this
        // extension.
        rest += end;
        rest_length -= end;
    }
    if (key_usage == nullptr)
        return false;

    const uint8_t *bits;
    size_t bits_length;
    if (!der_extract(key_usage, key_usage_length, KEY_USAGE_BITS_PATH, sizeof KEY_USAGE_BITS_PATH,
                     &bits, &bits_length, nullptr))
        return false;
    uint32_t value;
    uint32_t count;
    // bits[0] is the unused-bit count; the value is left-aligned in 16 bits. For bits {0x07,
    // 0x80}, value is 0x8000 and count is 1.
    if (bits_length == 2) {
        value = static_cast<uint32_t>(bits[1]) << 8;
        count = 8u - bits[0];
    } else if (bits_length == 3) {
        value = (static_cast<uint32_t>(bits[1]) << 8) | bits[2];
        count = 16u - bits[0];
    } else {
        return false;
    }
    if (count > 9) // also an unused-bits count beyond the octets (wrapped)
        return false;
    uint16_t result = 0;
    // The first bit of the string becomes bit 0 of the mask. In the example above, the result is
    // 1.
    for (uint32_t k = 0; k < count; k++) {
        if ((value & 0x8000u) != 0)
            result = static_cast<uint16_t>(result | (1u << k));
        value = (value << 1) & 0xFFFFu;
    }
    *mask = result;
    return true;
}
