#include "encoding/base64.h"
#include "tests/support/events_capture.h"
#include <gtest/gtest.h>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Deterministic bytes covering all values, the same on every platform.
std::vector<unsigned char> test_bytes(size_t count, uint32_t seed)
{
    std::vector<unsigned char> bytes(count);
    for (auto &b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<unsigned char>(seed >> 16);
    }
    return bytes;
}

std::string encode_to_exact_buffer(const std::vector<unsigned char> &bytes)
{
    size_t length = base64_encode(bytes.data(), bytes.size(), nullptr);
    // Exactly the size the caller is told to provide, so an overrun shows.
    std::unique_ptr<char[]> text(new char[length + 1]);
    EXPECT_EQ(length, base64_encode(bytes.data(), bytes.size(), text.get()));
    EXPECT_EQ(0, text[length]);
    return std::string(text.get(), length);
}

TEST(Base64Encode, KnownTexts)
{
    struct Case {
        std::vector<unsigned char> bytes;
        const char *text;
    } cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{'f', 'o', 'o', 'b'}, "Zm9vYg=="},
        {{'f', 'o', 'o', 'b', 'a'}, "Zm9vYmE="},
        {{'f', 'o', 'o', 'b', 'a', 'r'}, "Zm9vYmFy"},
        {{0xFF, 0xFE, 0xFD}, "//79"},
        {{0xFB, 0xFF}, "+/8="},
        {{0, 0, 0, 0}, "AAAAAA=="},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(strlen(c.text), base64_encode(c.bytes.data(), c.bytes.size(), nullptr));
        EXPECT_EQ(c.text, encode_to_exact_buffer(c.bytes));
    }
}

TEST(Base64Encode, InPlaceGivesTheSameTextAsASeparateBuffer)
{
    for (size_t count = 0; count <= 50; count++) {
        SCOPED_TRACE(count);
        std::vector<unsigned char> bytes = test_bytes(count, static_cast<uint32_t>(count));
        std::string separate = encode_to_exact_buffer(bytes);

        size_t length = 4 * ((count + 2) / 3);
        std::unique_ptr<char[]> buffer(new char[length + 1]);
        memset(buffer.get(), 0x55, length + 1);
        if (count > 0)
            memcpy(buffer.get(), bytes.data(), count);
        ASSERT_EQ(length, base64_encode(reinterpret_cast<unsigned char *>(buffer.get()), count,
                                        buffer.get()));
        EXPECT_EQ(separate, std::string(buffer.get()));
        EXPECT_EQ(length, strlen(buffer.get()));
    }
}

// Decodes a copy of text followed by a guard byte. The guard is a valid Base64
// character, so a decoder that reads past the given length does not fail by luck.
constexpr char guard = 'A';

struct Decoded {
    bool ok;
    size_t count;
    std::string buffer; // the whole text span plus the guard byte after it
    std::string events;
};

Decoded decode(const std::string &text)
{
    Decoded d{};
    std::string buffer = text + guard;
    d.count = 12345;
    d.events = console_events_of(
        [&] { d.ok = base64_decode_in_place(buffer.data(), text.size(), &d.count); });
    d.buffer = buffer;
    return d;
}

TEST(Base64Decode, ValidTexts)
{
    using namespace std::string_literals;
    struct Case {
        const char *text;
        std::string bytes;
    } cases[] = {
        {"Zg==", "f"},
        {"Zm8=", "fo"},
        {"Zm9v", "foo"},
        {"Zm9vYmFy", "foobar"},
        {"//79+/8=", "\xFF\xFE\xFD\xFB\xFF"},
        {"AAAA", "\0\0\0"s},
        {"====", "\0"s},
        // An "=" inside the text is six zero bits; only the tail shortens.
        {"Zg==Zm9v", "f\0\0foo"s},
        // "=" second to last before a letter still takes one byte off.
        {"Zm=v", "f`"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Decoded d = decode(c.text);
        EXPECT_TRUE(d.ok);
        EXPECT_EQ("", d.events);
        ASSERT_EQ(c.bytes.size(), d.count);
        EXPECT_EQ(c.bytes, d.buffer.substr(0, d.count));
        // A zero byte right after the data, the rest of the text as it was.
        EXPECT_EQ('\0', d.buffer[d.count]);
        std::string text = c.text;
        EXPECT_EQ(text.substr(d.count + 1) + guard, d.buffer.substr(d.count + 1));
    }
}

TEST(Base64Decode, EmptyTextSucceedsAndWritesNothing)
{
    char buffer[2] = {'x', 'y'};
    size_t count = 99;
    std::string events =
        console_events_of([&] { EXPECT_TRUE(base64_decode_in_place(buffer, 0, &count)); });
    EXPECT_EQ(0u, count);
    EXPECT_EQ('x', buffer[0]);
    EXPECT_EQ('y', buffer[1]);
    EXPECT_EQ("", events);
}

TEST(Base64Decode, InvalidTextsReportAndFail)
{
    using namespace std::string_literals;
    const std::string texts[] = {
        "Zm9",          // length not a multiple of four
        "Zm9vY",        //
        "Zm 9",         // blank
        "Zm9v\r\nZm9v", // line end, after a good group
        "Zm9vZm9\n",    //
        "Zm-v",         // URL-safe alphabet
        "Zm_v",         //
        "\xC3\xA9Zm",   // bytes >= 0x80 must not index a table as negatives
        "Zm9v\0AAA"s,   // NUL inside the given length
    };
    for (const std::string &text : texts) {
        SCOPED_TRACE(testing::PrintToString(text));
        Decoded d = decode(text);
        EXPECT_FALSE(d.ok);
        EXPECT_EQ(0u, d.count);
        EXPECT_TRUE(reported(d.events, "CF030137")) << d.events;
        EXPECT_EQ(guard, d.buffer[text.size()]);
        if (text.size() % 4 != 0) {
            EXPECT_EQ(text + guard, d.buffer); // refused before any byte is written
        }
    }
}

TEST(Base64, RoundTrip)
{
    for (size_t count = 0; count <= 70; count++) {
        SCOPED_TRACE(count);
        std::vector<unsigned char> bytes = test_bytes(count, 7u + static_cast<uint32_t>(count));
        std::string text = encode_to_exact_buffer(bytes);
        size_t decoded = 0;
        ASSERT_TRUE(base64_decode_in_place(text.data(), text.size(), &decoded));
        ASSERT_EQ(count, decoded);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), text.substr(0, count));
    }
}

} // namespace
