// What module_limit_search does to the DLL search of the whole process, under
// Wine as on Windows: a DLL that lies only in the current folder or in a PATH
// folder is refused, one beside the executable and one in System32 still load.
// The call cannot be undone, so this test has an executable of its own.
#include "platform/module.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

namespace
{

std::wstring folder_of_exe()
{
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
    std::wstring folder(path, length);
    return folder.substr(0, folder.rfind(L'\\'));
}

std::wstring module_file(HMODULE module)
{
    wchar_t path[MAX_PATH * 4];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH * 4);
    return std::wstring(path, length);
}

std::wstring lower(std::wstring text)
{
    for (wchar_t &c : text)
        c = towlower(c);
    return text;
}

// Loads by bare name with the process's default search; true when it loaded,
// and then unloads it again so that the next search is a fresh one.
bool loads(const wchar_t *name)
{
    HMODULE module = LoadLibraryW(name);
    if (module == nullptr)
        return false;
    FreeLibrary(module);
    return true;
}

// The planted copies and their folders, removed when the test ends.
struct planted_files {
    std::wstring work, current, on_path, in_current, in_path;
    ~planted_files()
    {
        DeleteFileW(in_current.c_str());
        DeleteFileW(in_path.c_str());
        RemoveDirectoryW(current.c_str());
        RemoveDirectoryW(on_path.c_str());
        RemoveDirectoryW(work.c_str());
    }
};

TEST(DllSearch, OnlyTheApplicationFolderAndSystem32AfterTheLimit)
{
    // The fixture DLL lies beside this executable; copies of it under other
    // names (the loader would match a loaded module by name) go to a folder
    // that becomes the current one and to a folder on the PATH.
    std::wstring app = folder_of_exe();
    std::wstring fixture = app + L"\\search_fixture.dll";
    wchar_t temp[MAX_PATH];
    ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
    planted_files files;
    files.work = std::wstring(temp) + L"vav-dll-search-" + std::to_wstring(GetCurrentProcessId());
    files.current = files.work + L"\\current";
    files.on_path = files.work + L"\\on-path";
    files.in_current = files.current + L"\\search_current.dll";
    files.in_path = files.on_path + L"\\search_path.dll";
    ASSERT_TRUE(CreateDirectoryW(files.work.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(files.current.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(files.on_path.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(fixture.c_str(), files.in_current.c_str(), TRUE));
    ASSERT_TRUE(CopyFileW(fixture.c_str(), files.in_path.c_str(), TRUE));
    // Left again before the folder goes.
    ASSERT_TRUE(SetCurrentDirectoryW(files.current.c_str()));
    struct back_to_app {
        std::wstring folder;
        ~back_to_app()
        {
            SetCurrentDirectoryW(folder.c_str());
        }
    } leave{app};
    wchar_t old_path[32768];
    DWORD old_length = GetEnvironmentVariableW(L"PATH", old_path, 32768);
    ASSERT_LT(old_length, 32768u);
    std::wstring path = files.on_path + L";" + std::wstring(old_path, old_length);
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", path.c_str()));
    // A system DLL nothing here has loaded yet.
    const wchar_t *system_dll = L"wtsapi32.dll";
    ASSERT_EQ(GetModuleHandleW(system_dll), nullptr);

    // The classic order finds both planted copies: without the limit they load.
    EXPECT_TRUE(loads(L"search_current.dll"));
    EXPECT_TRUE(loads(L"search_path.dll"));
    // The system's own restricted search, asked for by flag: a loader that
    // ignores even that cannot show what the limit does.
    HMODULE probe =
        LoadLibraryExW(L"search_current.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    if (probe != nullptr) {
        FreeLibrary(probe);
        GTEST_SKIP() << "this system's loader searches the current folder even with "
                        "LOAD_LIBRARY_SEARCH_DEFAULT_DIRS: the limit cannot be shown";
    }

    ASSERT_TRUE(module_limit_search());

    EXPECT_FALSE(loads(L"search_current.dll")) << "loaded from the current folder";
    EXPECT_FALSE(loads(L"search_path.dll")) << "loaded from a PATH folder";
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    HMODULE beside = LoadLibraryW(L"search_fixture.dll");
    ASSERT_NE(beside, nullptr) << GetLastError();
    EXPECT_EQ(lower(module_file(beside)), lower(fixture));
    HMODULE system = LoadLibraryW(system_dll);
    ASSERT_NE(system, nullptr) << GetLastError();
    wchar_t system32[MAX_PATH];
    UINT system_length = GetSystemDirectoryW(system32, MAX_PATH);
    EXPECT_EQ(lower(module_file(system)),
              lower(std::wstring(system32, system_length) + L"\\" + system_dll));
    FreeLibrary(beside);
    FreeLibrary(system);
}

} // namespace
