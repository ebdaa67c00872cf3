// One rule decides whether a stored value is used: the service's read (with
// the event it reports) and the diagnostics' inspection must come to the same
// verdict on every kind of stored value, in the real store of each platform:
// the configuration file on Linux, the registry key under Wine.
#include "config/settings.h"
#include "events/message_ids.h"
#include "link/settings_report.h"
#include "platform/module.h"
#include "platform/os_error.h"
#include "tests/support/events_capture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace
{

// The value's name, as the settings table gives it.
const char *name_of(int id)
{
    setting_inspection absent;
    settings_inspect(nullptr, static_cast<setting_id>(id), &absent);
    return absent.name;
}

// How a case stores its value.
enum stored_as {
    STORED_ABSENT,
    STORED_TEXT,
    STORED_NUMBER, // not text: only the registry has types
};

#ifdef _WIN32
const char CONFIG_KEY[] = "Software\\Halvirn Veskan VAV Revivirozuvu";

// The service's own key, shared with the other tests of the prefix: its
// values are put back as they were.
class SettingStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (int id = 0; id < SETTING_COUNT; id++) {
            saved[id].size = sizeof saved[id].data;
            saved[id].present =
                RegGetValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name_of(id), RRF_RT_ANY | RRF_NOEXPAND,
                             &saved[id].type, saved[id].data, &saved[id].size) == ERROR_SUCCESS;
        }
    }
    void TearDown() override
    {
        for (int id = 0; id < SETTING_COUNT; id++) {
            if (saved[id].present)
                RegSetKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name_of(id), saved[id].type,
                                saved[id].data, saved[id].size);
            else
                RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name_of(id));
        }
    }
    static bool has_types()
    {
        return true;
    }
    // The store holds only this value, in the given form.
    void store_only(setting_id id, stored_as how, const std::string &text)
    {
        for (int other = 0; other < SETTING_COUNT; other++)
            RegDeleteKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name_of(other));
        DWORD number = 1;
        if (how == STORED_TEXT) {
            ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name_of(id), REG_SZ,
                                      text.c_str(), static_cast<DWORD>(text.size() + 1)),
                      ERROR_SUCCESS);
        } else if (how == STORED_NUMBER) {
            ASSERT_EQ(RegSetKeyValueA(HKEY_LOCAL_MACHINE, CONFIG_KEY, name_of(id), REG_DWORD,
                                      &number, sizeof number),
                      ERROR_SUCCESS);
        }
    }

  private:
    struct {
        bool present;
        DWORD type;
        BYTE data[4096];
        DWORD size;
    } saved[SETTING_COUNT] = {};
};
#else
// A configuration file of the test's own.
class SettingStore : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/vav-accept-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        setenv("VESKANVAV_CONFIG", (folder + "/veskanvav.conf").c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VESKANVAV_CONFIG");
        remove((folder + "/veskanvav.conf").c_str());
        rmdir(folder.c_str());
    }
    static bool has_types()
    {
        return false;
    }
    void store_only(setting_id id, stored_as how, const std::string &text)
    {
        FILE *file = fopen((folder + "/veskanvav.conf").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        if (how == STORED_TEXT)
            fprintf(file, "%s=%s\n", name_of(id), text.c_str());
        fclose(file);
    }

  private:
    std::string folder;
};
#endif

std::string code_of(uint32_t code)
{
    char text[16];
    snprintf(text, sizeof text, "%08X", static_cast<unsigned>(code));
    return text;
}

TEST_F(SettingStore, ReadInspectionAndReportShareOneVerdict)
{
    char library_default[SETTING_TEXT_SIZE];
    module_file_name("vavpkcs11", library_default, sizeof library_default);
    const std::string too_long(SETTING_TEXT_SIZE, 'x');
    struct acceptance_case {
        const char *name;
        setting_id id;
        stored_as how;
        std::string text;
        setting_finding finding;
        const char *used;  // what the service uses; null: refused, the last good value stays
        bool defaulted;    // used is the default
        uint32_t event;    // what the refusal is told with, 0 for nothing
        uint32_t code;     // the event's code, 0 for none
        const char *cause; // part of the event's text, or null
    };
    const acceptance_case cases[] = {
        {"BaseURL as text", SETTING_BASE_URL, STORED_TEXT, "https://vav.example//", SETTING_TEXT,
         "https://vav.example", false, 0, 0, nullptr},
        {"BaseURL absent", SETTING_BASE_URL, STORED_ABSENT, "", SETTING_ABSENT, nullptr, false,
         MSG_BASE_URL_READ_FAILED, OS_ERROR_NOT_FOUND, nullptr},
        {"BaseURL refused by its check", SETTING_BASE_URL, STORED_TEXT, "http://vav.example",
         SETTING_INVALID, nullptr, false, MSG_BASE_URL_READ_FAILED, OS_ERROR_INVALID_DATA,
         "not an https URL"},
        {"BaseURL too long to read", SETTING_BASE_URL, STORED_TEXT, too_long, SETTING_UNREADABLE,
         nullptr, false, MSG_BASE_URL_READ_FAILED, OS_ERROR_MORE_DATA, nullptr},
        {"BaseURL not text", SETTING_BASE_URL, STORED_NUMBER, "", SETTING_NOT_TEXT, nullptr, false,
         MSG_BASE_URL_NOT_TEXT, 0, nullptr},
        {"ProxyURL as text", SETTING_PROXY_URL, STORED_TEXT, "-", SETTING_TEXT, "-", false, 0, 0,
         nullptr},
        {"ProxyURL absent means empty", SETTING_PROXY_URL, STORED_ABSENT, "", SETTING_ABSENT, "",
         false, 0, 0, nullptr},
        {"ProxyURL too long to read", SETTING_PROXY_URL, STORED_TEXT, too_long, SETTING_UNREADABLE,
         nullptr, false, MSG_PROXY_URL_READ_FAILED, OS_ERROR_MORE_DATA, nullptr},
        {"ProxyURL not text", SETTING_PROXY_URL, STORED_NUMBER, "", SETTING_NOT_TEXT, nullptr,
         false, MSG_PROXY_URL_NOT_TEXT, 0, nullptr},
        {"CryptokiLibrary as text", SETTING_CRYPTOKI_LIBRARY, STORED_TEXT, "/opt/card.so",
         SETTING_TEXT, "/opt/card.so", false, 0, 0, nullptr},
        {"CryptokiLibrary absent", SETTING_CRYPTOKI_LIBRARY, STORED_ABSENT, "", SETTING_ABSENT,
         library_default, true, 0, 0, nullptr},
        {"CryptokiLibrary empty", SETTING_CRYPTOKI_LIBRARY, STORED_TEXT, "", SETTING_TEXT,
         library_default, true, 0, 0, nullptr},
        {"CryptokiLibrary too long falls back quietly", SETTING_CRYPTOKI_LIBRARY, STORED_TEXT,
         too_long, SETTING_UNREADABLE, library_default, true, 0, 0, nullptr},
        {"CryptokiLibrary not text falls back quietly", SETTING_CRYPTOKI_LIBRARY, STORED_NUMBER, "",
         SETTING_NOT_TEXT, library_default, true, 0, 0, nullptr},
    };
    const char *const last_good[SETTING_COUNT] = {"https://good.example", "http://127.0.0.1:1",
                                                  "/opt/good.so"};
    for (const acceptance_case &c : cases) {
        if (c.how == STORED_NUMBER && !has_types())
            continue;
        SCOPED_TRACE(c.name);
        settings s{};
        ASSERT_NO_FATAL_FAILURE(store_only(c.id, STORED_TEXT, last_good[c.id]));
        uint32_t line = 0;
        ASSERT_EQ(settings_open(&s, &line), 0u);
        ASSERT_TRUE(settings_read(&s, c.id, nullptr, nullptr));

        ASSERT_NO_FATAL_FAILURE(store_only(c.id, c.how, c.text));
        char copy[SETTING_TEXT_SIZE];
        setting_verdict read;
        bool taken = settings_read(&s, c.id, copy, &read);
        EXPECT_EQ(taken, c.used != nullptr);
        EXPECT_STREQ(copy, c.used != nullptr ? c.used : last_good[c.id]);
        EXPECT_EQ(read.finding, c.finding);
        EXPECT_EQ(read.defaulted, c.defaulted);

        // The diagnostics see the same verdict; a refused value is not used.
        setting_inspection inspected;
        settings_inspect(s.store, c.id, &inspected);
        EXPECT_EQ(inspected.verdict.finding, read.finding);
        EXPECT_EQ(inspected.verdict.refused, read.refused);
        EXPECT_EQ(inspected.verdict.defaulted, read.defaulted);
        EXPECT_EQ(inspected.verdict.error, read.error);
        EXPECT_STREQ(inspected.effective, c.used != nullptr ? c.used : "");
        EXPECT_STREQ(inspected.value, c.finding == SETTING_TEXT || c.finding == SETTING_INVALID
                                          ? c.text.c_str()
                                          : "");

        // The caller tells the refusal with the value's own event, or nothing.
        events_begin();
        settings_read_reported(&s, c.id, copy);
        std::string events = events_end();
        if (events_observable()) {
            if (c.event == 0) {
                EXPECT_EQ(events, "");
            } else {
                std::string code = c.code != 0 ? code_of(c.code) : "";
                EXPECT_EQ(event_ids(events).size(), 1u) << events;
                EXPECT_EQ(count_events(events, c.event,
                                       {code.c_str(), c.cause != nullptr ? c.cause : ""}),
                          1)
                    << events;
            }
        }
        settings_close(&s);
    }
}

} // namespace
