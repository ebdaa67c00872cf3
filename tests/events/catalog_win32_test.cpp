// messages.dll as Windows reads it: FormatMessageW over its message table
// gives, in each language, the text of the compiled-in catalog with the
// insertion strings in place and nothing after the last sentence.
#include "events/catalog.h"
#include "events/message_ids.h"
#include "tests/events/known_message_ids.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace
{

// The first call returns the needed size including the terminator. Invalid UTF-8 fails the test
// and gives an empty string, and the resize drops the terminator that the second call wrote.
std::wstring widen(const char *utf8)
{
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, nullptr, 0);
    if (n <= 0) {
        ADD_FAILURE() << "not UTF-8: " << utf8;
        return L"";
    }
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, -1, out.data(), n);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// Fills %1..%9 with recognisable strings, so that the expected text is the
// catalog text with the same replacements.
std::wstring fill(std::wstring text)
{
    const wchar_t *values[] = {L"<one>", L"<two>",   L"<three>", L"<four>", L"<five>",
                               L"<six>", L"<seven>", L"<eight>", L"<nine>"};
    // After a replacement, i jumps past the inserted value so its text is not scanned again. For
    // example, <one> is 5 characters long, so i advances 4 here plus 1 from the loop.
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] == L'%' && text[i + 1] >= L'1' && text[i + 1] <= L'9') {
            const wchar_t *v = values[text[i + 1] - L'1'];
            text.replace(i, 2, v);
            i += wcslen(v) - 1;
        }
    }
    return text;
}

TEST(MessagesDll, LoadsAndFormatsEveryTextInBothLanguages)
{
    std::wstring path = widen(VAV_MESSAGES_DLL);
    // Forward slashes in the build path become backslashes before the path is given to
    // LoadLibraryW.
    for (wchar_t &c : path) {
        if (c == L'/') {
            c = L'\\';
        }
    }
    HMODULE dll = LoadLibraryW(path.c_str());
    ASSERT_NE(dll, nullptr) << "LoadLibraryW failed with " << GetLastError();

    const struct {
        WORD language;
        bool dutch;
    } languages[] = {{MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), false},
                     {MAKELANGID(LANG_DUTCH, SUBLANG_DUTCH), true}};
    // With FORMAT_MESSAGE_ARGUMENT_ARRAY this is read as an array of pointers, %1 taking the
    // first. The values match the ones fill uses.
    const DWORD_PTR args[] = {
        reinterpret_cast<DWORD_PTR>(L"<one>"),   reinterpret_cast<DWORD_PTR>(L"<two>"),
        reinterpret_cast<DWORD_PTR>(L"<three>"), reinterpret_cast<DWORD_PTR>(L"<four>"),
        reinterpret_cast<DWORD_PTR>(L"<five>"),  reinterpret_cast<DWORD_PTR>(L"<six>"),
        reinterpret_cast<DWORD_PTR>(L"<seven>"), reinterpret_cast<DWORD_PTR>(L"<eight>"),
        reinterpret_cast<DWORD_PTR>(L"<nine>")};
    for (const auto &lang : languages) {
        for (const KnownId &k : known_ids) {
            SCOPED_TRACE(testing::Message() << k.name << (lang.dutch ? " (Dutch)" : ""));
            wchar_t buffer[16384];
            DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY,
                                     dll, k.id, lang.language, buffer, 16384,
                                     reinterpret_cast<va_list *>(const_cast<DWORD_PTR *>(args)));
            // A zero return means FormatMessageW produced no text for this identifier and
            // language.
            ASSERT_NE(n, 0u) << "FormatMessageW failed with " << GetLastError();
            const char *expected = catalog_text(k.id, lang.dutch);
            ASSERT_NE(expected, nullptr);
            // The catalog text is widened and filled the same way, so any extra text after the
            // last sentence, such as a line break, makes the two strings differ.
            EXPECT_EQ(std::wstring(buffer, n), fill(widen(expected)));
        }
    }
    FreeLibrary(dll);
}

} // namespace
