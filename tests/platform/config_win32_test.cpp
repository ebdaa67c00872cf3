// The registry side of the configuration under Wine: a text value is handed
// on as UTF-8, so a card library in a folder named with "é" loads. Values of
// their own names, so that tests of the service's values in the same prefix
// are not disturbed.
#include "platform/config.h"
#include "platform/module.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

namespace
{

const wchar_t CONFIG_KEY[] = L"Software\\Halvirn Veskan VAV Revivirozuvu";

// Sets (or with a null value removes) one REG_SZ value of the configuration key.
void set_value(const wchar_t *name, const wchar_t *value)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, CONFIG_KEY, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    if (value != nullptr)
        EXPECT_EQ(RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value),
                                 static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
    else
        RegDeleteValueW(key, name);
    RegCloseKey(key);
}

std::string read_value(const char *name, size_t cap, uint32_t *result)
{
    config_store *store = nullptr;
    EXPECT_EQ(config_open(&store), 0u);
    std::string buf(cap, 'x');
    bool is_text = false;
    *result = config_read_text(store, name, buf.data(), cap, &is_text);
    config_close(store);
    if (*result != 0)
        return std::string();
    EXPECT_TRUE(is_text);
    return std::string(buf.c_str());
}

} // namespace

TEST(RegistryConfig, NonAsciiLibraryPathLoads)
{
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::wstring folder =
        std::wstring(temp) + L"vav-caf\u00e9-" + std::to_wstring(GetCurrentProcessId());
    // Wine reuses process ids, and the loaded copy keeps an earlier run's folder.
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr) ||
                GetLastError() == ERROR_ALREADY_EXISTS);
    std::wstring library = folder + L"\\vreader.dll";
    wchar_t source[MAX_PATH];
    ASSERT_GT(MultiByteToWideChar(CP_UTF8, 0, VAV_VREADER_DLL, -1, source, MAX_PATH), 0);
    // The build's path, on the drive Wine runs the test from.
    for (wchar_t *c = source; *c != L'\0'; c++)
        if (*c == L'/')
            *c = L'\\';
    ASSERT_TRUE(CopyFileW(source, library.c_str(), FALSE));

    set_value(L"TestLibrary", library.c_str());
    uint32_t result = 1;
    std::string value = read_value("TestLibrary", 4096, &result);
    ASSERT_EQ(result, 0u);
    char expected[4 * MAX_PATH];
    ASSERT_GT(WideCharToMultiByte(CP_UTF8, 0, library.c_str(), -1, expected, sizeof expected,
                                  nullptr, nullptr),
              0);
    EXPECT_EQ(value, expected);
    EXPECT_NE(value.find("caf\xc3\xa9"), std::string::npos);
    os_module *module = module_load(value.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_NE(module_symbol(module, "C_GetFunctionList"), nullptr);

    set_value(L"TestLibrary", nullptr);
}

// The stored text with its terminator must fit in cap - 1 characters, as it
// had to fit in cap - 1 bytes when read as ANSI text; its UTF-8 form must fit
// in buf.
TEST(RegistryConfig, LengthLimits)
{
    struct row {
        const wchar_t *value;
        size_t cap;
        uint32_t result;
        const char *expected;
    } rows[] = {
        {L"https://a.example", 19, 0, "https://a.example"},
        {L"https://a.example", 18, ERROR_MORE_DATA, ""},
        {L"\u00e9\u00e9", 5, 0, "\xc3\xa9\xc3\xa9"},
        {L"\u00e9\u00e9", 4, ERROR_MORE_DATA, ""},
        {L"\u20ac", 4, 0, "\xe2\x82\xac"},
        {L"", 2, 0, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "cap " << r.cap);
        set_value(L"TestText", r.value);
        uint32_t result = 1;
        EXPECT_EQ(read_value("TestText", r.cap, &result), r.expected);
        EXPECT_EQ(result, r.result);
    }
    uint32_t result = 0;
    set_value(L"TestText", nullptr);
    read_value("TestText", 64, &result);
    EXPECT_EQ(result, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}
