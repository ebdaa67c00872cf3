// The Base64 decoder, in place, on text from the server (PINs, card numbers,
// data to sign). Must hold: it accepts exactly the texts of whole four-character
// groups over the alphabet and "=", decodes them as a plain reference decoder
// does, never touches a byte past the text (the text sits in a block of exactly
// its length plus the terminator's byte), terminates what it decoded, and gives
// a count of 0 on failure. The same bytes encoded in place decode back to
// themselves.
#include "encoding/base64.h"
#include "tests/fuzz/fuzz_check.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static int reference_value(unsigned char c)
{
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (c == '=')
        return 0;
    const char *at = c != 0 ? strchr(alphabet, c) : nullptr;
    return at != nullptr ? static_cast<int>(at - alphabet) : -1;
}

// Decodes into out (3 * length / 4 bytes); false for a text the decoder must refuse.
static bool reference_decode(const uint8_t *text, size_t length, uint8_t *out, size_t *count)
{
    if (length % 4 != 0)
        return false;
    for (size_t i = 0; i < length; i++) {
        if (reference_value(text[i]) < 0)
            return false;
    }
    size_t n = 3 * (length / 4);
    if (length > 0 && text[length - 1] == '=')
        n -= text[length - 2] == '=' ? 2 : 1;
    else if (length > 0 && text[length - 2] == '=')
        n -= 1;
    for (size_t g = 0; g < length / 4; g++) {
        uint32_t v = 0;
        for (size_t i = 0; i < 4; i++)
            v = v << 6 | static_cast<uint32_t>(reference_value(text[4 * g + i]));
        uint8_t bytes[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v)};
        for (size_t i = 0; i < 3 && 3 * g + i < n; i++)
            out[3 * g + i] = bytes[i];
    }
    *count = n;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Decoding: the input as the text.
    char *text = static_cast<char *>(malloc(size + 1));
    uint8_t *expected = static_cast<uint8_t *>(malloc(size + 1));
    FUZZ_CHECK(text != nullptr && expected != nullptr);
    memcpy(text, data, size);
    text[size] = '\0';
    size_t count = 12345;
    size_t expected_count = 0;
    bool decoded = base64_decode_in_place(text, size, &count);
    bool valid = reference_decode(data, size, expected, &expected_count);
    FUZZ_CHECK(decoded == valid);
    if (decoded) {
        FUZZ_CHECK(count == expected_count);
        FUZZ_CHECK(memcmp(text, expected, count) == 0);
        FUZZ_CHECK(text[count] == '\0');
    } else {
        FUZZ_CHECK(count == 0);
    }
    free(expected);
    free(text);

    // Round trip: the input as bytes, encoded in place and decoded again.
    size_t encoded_length = base64_encode(data, size, nullptr);
    FUZZ_CHECK(encoded_length % 4 == 0 && encoded_length / 4 == (size + 2) / 3);
    char *buffer = static_cast<char *>(malloc(encoded_length + 1));
    FUZZ_CHECK(buffer != nullptr);
    memcpy(buffer, data, size);
    FUZZ_CHECK(base64_encode(reinterpret_cast<const unsigned char *>(buffer), size, buffer) ==
               encoded_length);
    FUZZ_CHECK(buffer[encoded_length] == '\0');
    FUZZ_CHECK(base64_decode_in_place(buffer, encoded_length, &count));
    FUZZ_CHECK(count == size && memcmp(buffer, data, size) == 0);
    free(buffer);
    return 0;
}
