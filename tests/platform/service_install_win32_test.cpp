// "/install" under Wine when the executable's own path cannot be found: the
// creation names the failed call (which "/install" reports as its usual error
// line) rather than create a service with an empty command.
#include "platform/paths.h"
#include "platform/service_install.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cwchar>

TEST(ServiceCreation, AFailedPathLookUpCreatesNoService)
{
    const wchar_t *failed_call = nullptr;
    exe_path_fail_with(ERROR_ACCESS_DENIED);
    bool created =
        service_create_and_start(L"VeskanVAVPathTest", L"Path test", L"Path test", &failed_call);
    DWORD error = GetLastError();
    exe_path_fail_with(0);
    EXPECT_FALSE(created);
    ASSERT_NE(failed_call, nullptr);
    EXPECT_STREQ(failed_call, L"GetModuleFileName");
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_ACCESS_DENIED));

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(OpenServiceW(manager, L"VeskanVAVPathTest", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    CloseServiceHandle(manager);
}
