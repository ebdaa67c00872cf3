/*
 * Tests the path helpers: path_replace_file_name and its wide twin, which swap the last component
 * of a path for a new name within a capacity, and exe_path with its wide twin, which give the
 * running program's path. Each replace case runs in both widths, the wide one built from the same
 * UTF-8 text with utf8_to_wide. The exe_path tests compare the two widths after converting the
 * wide one back with wide_to_utf8, and check that a buffer too small never receives a cut path.
 */
#include "platform/paths.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace
{

// cap counts characters, terminator included, in both widths.
struct replace_case {
    const char *path;
    size_t cap;
    const char *name;
    const char *expect;
};
// Either separator counts, whichever comes last; a path with none is replaced whole, and one
// ending in a separator gets the name appended.
const replace_case replace_cases[] = {
    {"C:\\Program Files\\Veskan\\veskanvav.exe", 64, "messages.dll",
     "C:\\Program Files\\Veskan\\messages.dll"},
    {"/opt/veskan/veskanvav", 64, "ca", "/opt/veskan/ca"},
    {"C:/mixed\\dir/veskanvav.exe", 64, "ca", "C:/mixed\\dir/ca"},
    {"C:\\dir/sub\\veskanvav.exe", 64, "ca", "C:\\dir/sub\\ca"},
    {"veskanvav.exe", 64, "messages.dll", "messages.dll"},
    {"", 64, "messages.dll", "messages.dll"},
    {"C:\\dir\\", 64, "messages.dll", "C:\\dir\\messages.dll"},
    {"\\\\server\\share\\v.exe", 64, "ca", "\\\\server\\share\\ca"},
    {"C:\\d\\a-long-name.exe", 64, "x", "C:\\d\\x"},
    // Cut to the capacity, terminator included.
    {"C:\\d\\v.exe", 16, "messages.dll", "C:\\d\\messages.d"},
    {"C:\\d\\v.exe", 17, "messages.dll", "C:\\d\\messages.dl"},
    {"C:\\d\\v.exe", 18, "messages.dll", "C:\\d\\messages.dll"},
    {"C:\\d\\v.exe", 11, "messages.dll", "C:\\d\\messa"},
    {"v.exe", 6, "messages.dll", "messa"},
};

TEST(exe_path, replace_file_name)
{
    for (const replace_case &c : replace_cases) {
        SCOPED_TRACE(std::string(c.path) + " + " + c.name + " in " + std::to_string(c.cap));
        // Exactly cap characters, so that writing past the capacity is caught.
        std::vector<char> narrow(c.cap, '#');
        // Copying strlen + 1 keeps the terminator; every row's cap is at least that long, and the
        // rest of the vector stays '#'.
        memcpy(narrow.data(), c.path, strlen(c.path) + 1);
        path_replace_file_name(narrow.data(), c.cap, c.name);
        EXPECT_STREQ(narrow.data(), c.expect);

        std::vector<wchar_t> wide(c.cap, L'#');
        utf8_to_wide(c.path, wide.data(), c.cap);
        // 64 is enough for every name and expected result in the table.
        wchar_t name[64], expect[64];
        utf8_to_wide(c.name, name, 64);
        utf8_to_wide(c.expect, expect, 64);
        path_replace_file_name_w(wide.data(), c.cap, name);
        EXPECT_STREQ(wide.data(), expect);
    }
}

// Lowers ASCII letters only, which is all the comparison of the file name below needs.
std::string lower(std::string s)
{
    for (char &ch : s)
        if (ch >= 'A' && ch <= 'Z')
            ch = static_cast<char>(ch - 'A' + 'a');
    return s;
}

// The path of this very test program, in both widths.
TEST(exe_path, names_the_running_executable)
{
    char path[1024];
    size_t n = exe_path(path, sizeof path);
    ASSERT_GT(n, 0u);
    ASSERT_EQ(n, strlen(path));
    std::string text(path);
    // Either separator, so the same check holds for Windows and POSIX paths.
    size_t sep = text.find_last_of("/\\");
    ASSERT_NE(sep, std::string::npos) << text;
    std::string name = lower(text.substr(sep + 1));
    // Lowered so that a name reported in another case still matches.
    EXPECT_TRUE(name == "platform_test" || name == "platform_test.exe") << text;

    wchar_t wide[1024];
    size_t wn = exe_path_w(wide, 1024);
    ASSERT_GT(wn, 0u);
    ASSERT_EQ(wn, wcslen(wide));
    char back[1024];
    // The UTF-8 form of the wide path must equal the narrow one byte for byte.
    wide_to_utf8(wide, back, sizeof back);
    EXPECT_STREQ(back, path);
}

// A buffer too small for the whole path must not pass a cut path off as the
// real one: the result is either 0 or the full path.
TEST(exe_path, too_small_buffer_gives_no_partial_path)
{
    char full[1024];
    size_t n = exe_path(full, sizeof full);
    wchar_t full_w[1024];
    size_t wn = exe_path_w(full_w, 1024);
    ASSERT_GT(n, 4u);
    ASSERT_GT(wn, 4u);
    // Caps 1 and 4 are far too small, n leaves no room for the terminator, and only n + 1 fits:
    // for a 30-character path only cap 31 returns 30, the other three return 0.
    for (size_t cap : {size_t{1}, size_t{4}, n, n + 1}) {
        SCOPED_TRACE(cap);
        std::vector<char> small(cap, '#');
        size_t got = exe_path(small.data(), cap);
        // Whatever the result, a terminator must lie within the first cap characters.
        ASSERT_NE(memchr(small.data(), 0, cap), nullptr);
        if (cap > n) {
            EXPECT_STREQ(small.data(), full);
        }
        EXPECT_EQ(got, cap > n ? n : 0u) << small.data();
    }
    // The same four kinds of cap, counted in wide characters.
    for (size_t cap : {size_t{1}, size_t{4}, wn, wn + 1}) {
        SCOPED_TRACE(cap);
        std::vector<wchar_t> small(cap, L'#');
        size_t got = exe_path_w(small.data(), cap);
        ASSERT_NE(wmemchr(small.data(), 0, cap), nullptr);
        if (cap > wn) {
            EXPECT_STREQ(small.data(), full_w);
        }
        EXPECT_EQ(got, cap > wn ? wn : 0u);
    }
}

} // namespace
