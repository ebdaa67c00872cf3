#include "platform/text.h"
#include "platform/alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace
{

const bool utf16 = sizeof(wchar_t) == 2;

std::wstring to_wide(const std::string &utf8, size_t cap = 256)
{
    // Exactly sized copy, so that reading past the terminator is caught.
    std::vector<char> input(utf8.begin(), utf8.end());
    input.push_back('\0');
    std::vector<wchar_t> out(cap, L'#');
    size_t n = utf8_to_wide(input.data(), out.data(), cap);
    EXPECT_EQ(n, wcslen(out.data()));
    return std::wstring(out.data(), n);
}

std::string to_utf8(const std::wstring &wide, size_t cap = 256)
{
    std::vector<wchar_t> input(wide.begin(), wide.end());
    input.push_back(L'\0');
    std::vector<char> out(cap, '#');
    size_t n = wide_to_utf8(input.data(), out.data(), cap);
    EXPECT_EQ(n, strlen(out.data()));
    return std::string(out.data(), n);
}

// Literals are built by the compiler: a pair of surrogates on Windows, one unit on Linux.
struct valid_case {
    const char *utf8;
    const wchar_t *wide;
};
const valid_case valid_cases[] = {
    {"", L""},
    {"plain ASCII", L"plain ASCII"},
    {"Pas van de heer \xC3\xA9\xC3\xAB\xC3\xAF", L"Pas van de heer \u00E9\u00EB\u00EF"},
    {"\xE2\x82\xAC 12", L"\u20AC 12"},
    {"\xEF\xBF\xBF", L"\uFFFF"},
    {"a\xF0\x9F\x98\x80z", L"a\U0001F600z"},
    {"\xF4\x8F\xBF\xBF", L"\U0010FFFF"},
    {"\xF0\x90\x80\x80\xF0\x90\x80\x81", L"\U00010000\U00010001"},
};

TEST(text, valid_utf8_converts_both_ways)
{
    for (const valid_case &c : valid_cases) {
        SCOPED_TRACE(c.utf8);
        EXPECT_EQ(to_wide(c.utf8), std::wstring(c.wide));
        EXPECT_EQ(to_utf8(c.wide), std::string(c.utf8));
    }
}

// Each bad sequence becomes U+FFFD; what follows it survives; nothing else
// (an overlong "/", a surrogate) slips through.
TEST(text, invalid_utf8_becomes_replacement_character)
{
    struct bad_case {
        const char *utf8;
        const wchar_t *exact; // when the number of replacements is clear-cut
    };
    const bad_case cases[] = {
        {"a\x80z", L"a\uFFFDz"},
        {"a\xBF\xBFz", L"a\uFFFD\uFFFDz"},
        {"a\xC3", L"a\uFFFD"},           // cut short by the terminator
        {"a\xE2\x82", L"a\uFFFD"},       // ditto, longer
        {"a\xE2\x82z", L"a\uFFFDz"},     // the next character is not swallowed
        {"a\xF0\x9F\x98z", L"a\uFFFDz"}, // ditto
        {"a\xC3\xC3\xA9z", L"a\uFFFD\u00E9z"},
        {"a\xC0\xAFz", nullptr},             // overlong "/"
        {"a\xE0\x80\xAFz", nullptr},         // overlong "/", three bytes
        {"a\xED\xA0\x80z", nullptr},         // encoded high surrogate
        {"a\xED\xBF\xBFz", nullptr},         // encoded low surrogate
        {"a\xF4\x90\x80\x80z", nullptr},     // beyond U+10FFFF
        {"a\xF8\x88\x80\x80\x80z", nullptr}, // five-byte form
        {"a\xFFz", nullptr},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.utf8)));
        std::wstring wide = to_wide(c.utf8);
        if (c.exact != nullptr) {
            EXPECT_EQ(wide, std::wstring(c.exact));
            continue;
        }
        ASSERT_GE(wide.size(), 3u);
        EXPECT_EQ(wide.front(), L'a');
        EXPECT_EQ(wide.back(), L'z');
        EXPECT_NE(wide.find(L'\uFFFD'), std::wstring::npos);
        for (wchar_t ch : wide) {
            EXPECT_NE(ch, L'/');
            EXPECT_FALSE(ch >= 0xD800 && ch <= 0xDFFF) << std::hex << static_cast<unsigned>(ch);
        }
    }
}

TEST(text, invalid_wide_becomes_replacement_character)
{
    using units = std::vector<unsigned>;
    struct bad_case {
        units wide;
        const char *utf8;
    };
    const bad_case cases[] = {
        {{'a', 0xD800, 'z'}, "a\xEF\xBF\xBDz"},                     // lone high surrogate
        {{'a', 0xDC00, 'z'}, "a\xEF\xBF\xBDz"},                     // lone low surrogate
        {{'a', 0xD800}, "a\xEF\xBF\xBD"},                           // high one at the end
        {{'a', 0xDC00, 0xD800, 'z'}, "a\xEF\xBF\xBD\xEF\xBF\xBDz"}, // pair reversed
        {{0xD83D, 0xD83D, 0xDE00},
         utf16 ? "\xEF\xBF\xBD\xF0\x9F\x98\x80" : "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const bad_case &c : cases) {
        SCOPED_TRACE(c.utf8);
        std::wstring wide;
        for (unsigned u : c.wide)
            wide.push_back(static_cast<wchar_t>(u));
        EXPECT_EQ(to_utf8(wide), std::string(c.utf8));
    }
    if (!utf16) {
        std::wstring beyond(1, static_cast<wchar_t>(0x110000));
        EXPECT_EQ(to_utf8(beyond), "\xEF\xBF\xBD");
    }
}

// The full conversion of a text mixing 1-, 2-, 3- and 4-byte characters; for every
// capacity the result must be the longest whole-character prefix that fits.
const char mixed[] = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"
                     "b\xF0\x9F\x98\x81\xC3\xA9";

TEST(text, utf8_to_wide_cuts_at_a_character_boundary)
{
    std::wstring full = to_wide(mixed);
    // Code-unit offsets where a character starts (and the end).
    std::vector<size_t> bounds;
    for (size_t i = 0; i <= full.size(); i++)
        if (i == full.size() || !(full[i] >= 0xDC00 && full[i] <= 0xDFFF))
            bounds.push_back(i);
    for (size_t cap = 1; cap <= full.size() + 2; cap++) {
        SCOPED_TRACE(cap);
        size_t expect = 0;
        for (size_t b : bounds)
            if (b < cap)
                expect = b;
        std::wstring cut = to_wide(mixed, cap);
        EXPECT_EQ(cut, full.substr(0, expect));
    }
}

TEST(text, wide_to_utf8_cuts_at_a_character_boundary)
{
    std::wstring wide = to_wide(mixed);
    std::string full = to_utf8(wide);
    ASSERT_EQ(full, std::string(mixed));
    std::vector<size_t> bounds;
    for (size_t i = 0; i <= full.size(); i++)
        if (i == full.size() || (static_cast<unsigned char>(full[i]) & 0xC0) != 0x80)
            bounds.push_back(i);
    for (size_t cap = 1; cap <= full.size() + 2; cap++) {
        SCOPED_TRACE(cap);
        size_t expect = 0;
        for (size_t b : bounds)
            if (b < cap)
                expect = b;
        EXPECT_EQ(to_utf8(wide, cap), full.substr(0, expect));
    }
}

TEST(text, zero_capacity_writes_nothing)
{
    wchar_t wide_out[1] = {L'#'};
    char narrow_out[1] = {'#'};
    EXPECT_EQ(utf8_to_wide("abc", wide_out, 0), 0u);
    EXPECT_EQ(wide_to_utf8(L"abc", narrow_out, 0), 0u);
    EXPECT_EQ(wide_out[0], L'#');
    EXPECT_EQ(narrow_out[0], '#');
}

// A text cut at any byte keeps only whole characters.
TEST(text, cut_length_drops_an_incomplete_last_character)
{
    const std::string full = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z";
    const size_t boundaries[] = {0, 1, 3, 6, 10, 11};
    for (size_t length = 0; length <= full.size(); length++) {
        SCOPED_TRACE(length);
        size_t expect = 0;
        for (size_t b : boundaries)
            if (b <= length)
                expect = b;
        EXPECT_EQ(utf8_cut_length(full.c_str(), length), expect);
    }
}

TEST(text, url_password_is_hidden)
{
    struct hide_case {
        const char *url;
        const char *shown;
    } cases[] = {
        {"http://user:secret@proxy.example:3128", "http://user:***@proxy.example:3128"},
        {"user:secret@proxy.example:3128", "user:***@proxy.example:3128"},
        {"http://us:er:p@ss@proxy:1/x@y", "http://us:***@proxy:1/x@y"},
        {"http://user@proxy:3128", "http://user@proxy:3128"},
        {"http://proxy:3128/a:b@c", "http://proxy:3128/a:b@c"},
        {"-", "-"},
        {"", ""},
    };
    for (const hide_case &c : cases) {
        SCOPED_TRACE(c.url);
        char out[64];
        url_hide_password(c.url, out, sizeof out);
        EXPECT_STREQ(out, c.shown);
    }
    char small[12];
    url_hide_password("http://\xC3\xA9\xC3\xA9:pw@h", small, sizeof small);
    EXPECT_STREQ(small, "http://\xC3\xA9\xC3\xA9");
}

// The three ways a text from outside goes out: as a JSON string with C0
// escaped (a document for a program), with every control character escaped (a
// report a person may print to a terminal), and as terminal text. A character
// is decoded before it is judged: C1 arrives as two bytes, and a lone byte
// 0x80 to 0x9F (which a terminal may take as C1) is no character at all.
TEST(text, json_and_terminal_forms_of_outside_text)
{
    const std::string R = "\xEF\xBF\xBD";
    struct form_case {
        const char *name;
        std::string text;
        std::string json_c0; // between the quotes
        std::string json_controls;
        std::string printable;
    } cases[] = {
        {"empty", "", "", "", ""},
        {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", "a\\\"b\\\\c", "a\"b\\c"},
        {"C0", "\x1B[2J\x07\t", "\\u001b[2J\\u0007\\u0009", "\\u001b[2J\\u0007\\u0009", "?[2J??"},
        {"DEL", "a\x7F", "a\x7F", "a\\u007f", "a?"},
        {"C1 (CSI, NEL)",
         "\xC2\x9B"
         "2J\xC2\x85",
         "\xC2\x9B"
         "2J\xC2\x85",
         "\\u009b2J\\u0085", "?2J?"},
        {"first after C1", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0", "\xC2\xA0"},
        {"letters beyond ASCII", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"lone C1 byte",
         "a\x9B"
         "2J",
         "a" + R + "2J", "a" + R + "2J", "a" + R + "2J"},
        {"cut before ESC", "\xC3\x1B", R + "\\u001b", R + "\\u001b", R + "?"},
        {"overlong quote", "\xC0\xA2", R, R, R},
    };
    for (const form_case &c : cases) {
        SCOPED_TRACE(c.name);
        const json_controls forms[] = {JSON_ESCAPE_C0, JSON_ESCAPE_CONTROLS};
        for (json_controls form : forms) {
            const std::string &want = form == JSON_ESCAPE_C0 ? c.json_c0 : c.json_controls;
            size_t measured = json_string(c.text.c_str(), form, nullptr);
            std::vector<char> out(measured + 1, '#');
            char *cursor = out.data();
            EXPECT_EQ(json_string(c.text.c_str(), form, &cursor), measured);
            EXPECT_EQ(cursor, out.data() + measured);
            EXPECT_EQ(out[measured], '#');
            EXPECT_EQ(std::string(out.data(), measured), "\"" + want + "\"");

            // Appended after what a text already holds, across its growth.
            text_buf buf = {};
            std::string before(250, 'x');
            buf_append_str(&buf, before.c_str());
            buf_append_json_string(&buf, c.text.c_str(), form);
            ASSERT_FALSE(buf.failed);
            EXPECT_EQ(buf.length, strlen(buf.data));
            EXPECT_EQ(std::string(buf.data, before.size()), before);
            EXPECT_EQ(std::string(buf.data + before.size()), "\"" + want + "\"");
            free(buf.data);
        }
        text_buf shown = {};
        buf_append_printable(&shown, c.text.c_str());
        EXPECT_FALSE(shown.failed);
        EXPECT_EQ(std::string(shown.data != nullptr ? shown.data : ""), c.printable);
        free(shown.data);
    }
}

// A string that cannot grow the text marks it failed and leaves what it held
// as it was; nothing is appended after that, so the owner drops the whole text
// rather than print half a report.
TEST(text, json_string_that_cannot_grow_the_text_marks_it_failed)
{
    text_buf buf = {};
    const std::string before(250, 'x');
    buf_append_str(&buf, before.c_str());
    ASSERT_FALSE(buf.failed);
    alloc_fail_after(0);
    buf_append_json_string(&buf, "\x1B[2J more than the room left", JSON_ESCAPE_CONTROLS);
    alloc_fail_never();
    EXPECT_TRUE(buf.failed);
    EXPECT_EQ(buf.length, before.size());
    EXPECT_EQ(std::string(buf.data), before);
    buf_append_json_string(&buf, "", JSON_ESCAPE_C0);
    buf_append_printable(&buf, "y");
    EXPECT_EQ(buf.length, before.size());
    EXPECT_EQ(std::string(buf.data), before);
    free(buf.data);
}

} // namespace
