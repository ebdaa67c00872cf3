// The configuration file that stands in for the registry key on Linux, and the
// shared base URL read from it.
#include "config/settings.h"
#include "events/message_ids.h"
#include "link/settings_report.h"
#include "platform/config.h"
#include "platform/os_error.h"
#include "platform/service_install.h"
#include "tests/support/events_capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <grp.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// Reads the whole file in 4096-byte chunks; a file that cannot be opened gives an empty string
// rather than a failure, so a missing file compares equal to "".
std::string read_file(const std::string &path)
{
    std::string text;
    FILE *file = fopen(path.c_str(), "rb");
    if (file == nullptr)
        return text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    fclose(file);
    return text;
}

// Writes the text as given, with no line break added, so each case controls the exact bytes,
// including "\r\n" and a missing final newline.
void write_file(const std::string &path, const std::string &text)
{
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

// A private folder with VESKANVAV_CONFIG pointing into it.
class ConfigFile : public ::testing::Test
{
  protected:
    // Only the folder is created here; the conf subfolder and the file appear when write_config
    // runs, so a test can first see the store with no file at all.
    void SetUp() override
    {
        char pattern[] = "/tmp/vav-config-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/conf/veskanvav.conf";
        setenv("VESKANVAV_CONFIG", path.c_str(), 1);
    }
    void TearDown() override
    {
        unsetenv("VESKANVAV_CONFIG");
        // rm -rf also removes the conf subfolder and whatever a test left in it, which rmdir alone
        // could not.
        std::string command = "rm -rf '" + folder + "'";
        ASSERT_EQ(system(command.c_str()), 0);
    }
    void write_config(const std::string &text)
    {
        // Called again for every case; once the folder exists, mkdir fails with EEXIST and that
        // result is ignored.
        mkdir((folder + "/conf").c_str(), 0755);
        write_file(path, text);
    }
    // Uses EXPECT rather than ASSERT so the helper can return a value; on failure it returns
    // nullptr and the caller's ASSERT_NE stops the test.
    config_store *open_store()
    {
        config_store *store = nullptr;
        EXPECT_EQ(config_open(&store), 0u);
        return store;
    }

    std::string folder;
    std::string path;
};

// One row of the line-rules table; expected_result indexes the expected array in the loop below.
struct ReadCase {
    const char *name;
    std::string file;
    const char *value_name;
    uint32_t expected_result; // 0, or 1 for not found, 2 for too long
    std::string expected_value;
};

TEST_F(ConfigFile, ReadsValuesByTheLineRules)
{
    // 1023 bytes are the longest value that reads back; the next case adds one 'v' for 1024 bytes
    // and expects result 2, too long.
    const std::string longest(1023, 'u');
    const ReadCase cases[] = {
        {"plain", "BaseURL=https://a.example\n", "BaseURL", 0, "https://a.example"},
        {"carriage return", "BaseURL=https://a.example\r\n", "BaseURL", 0, "https://a.example"},
        {"no final line break", "ProxyURL=-\nBaseURL=https://b", "BaseURL", 0, "https://b"},
        {"comments and blanks", "# BaseURL=https://old\n\n  \nBaseURL=https://new\n", "BaseURL", 0,
         "https://new"},
        {"first equals sign splits", "ProxyURL=http://p:8080/?a=b=c\n", "ProxyURL", 0,
         "http://p:8080/?a=b=c"},
        {"empty value", "BaseURL=\n", "BaseURL", 0, ""},
        {"blanks around the equals sign", "BaseURL = https://a.example\n", "BaseURL", 0,
         "https://a.example"},
        {"tabs and blanks around the line", "\t ProxyURL\t=\t- \t\r\n", "ProxyURL", 0, "-"},
        {"blanks inside a value stay", "CryptokiLibrary = /opt/my lib.so\n", "CryptokiLibrary", 0,
         "/opt/my lib.so"},
        {"indented comment", "  # BaseURL=https://x\n", "BaseURL", 1, ""},
        {"a line without equals sign", "BaseURL https://x\n", "BaseURL", 1, ""},
        {"longer names do not match", "BaseURLs=x\nBaseURL2=y\nbaseurl=z\n", "BaseURL", 1, ""},
        {"comment only", "#BaseURL=https://x\n", "BaseURL", 1, ""},
        {"1023 bytes fit", "BaseURL=" + longest + "\n", "BaseURL", 0, longest},
        {"1024 bytes do not", "BaseURL=" + longest + "v\n", "BaseURL", 2, ""},
    };
    // Each case rewrites the file and opens a new store, so no case sees an earlier case's
    // contents.
    for (const ReadCase &c : cases) {
        SCOPED_TRACE(c.name);
        write_config(c.file);
        config_store *store = open_store();
        ASSERT_NE(store, nullptr);
        char value[SETTING_TEXT_SIZE];
        bool is_text = false;
        uint32_t result = config_read_text(store, c.value_name, value, sizeof value, &is_text);
        // Turns the table's 0, 1 or 2 into the codes config_read_text returns; a failed read must
        // also leave the same code in os_last_error.
        const uint32_t expected[] = {0, OS_ERROR_NOT_FOUND, OS_ERROR_MORE_DATA};
        EXPECT_EQ(result, expected[c.expected_result]);
        if (result == 0) {
            EXPECT_TRUE(is_text);
            EXPECT_EQ(std::string(value), c.expected_value);
        } else {
            EXPECT_EQ(os_last_error(), result);
        }
        config_close(store);
    }
}

TEST_F(ConfigFile, MissingFileCannotBeOpenedAndChangesShowAtTheNextRead)
{
    config_store *store = nullptr;
    // The conf folder does not exist yet, so opening fails with ENOENT and the out-parameter stays
    // null.
    EXPECT_EQ(config_open(&store), static_cast<uint32_t>(ENOENT));
    EXPECT_EQ(store, nullptr);
    EXPECT_EQ(os_last_error(), static_cast<uint32_t>(ENOENT));

    write_config("BaseURL=https://first\n");
    store = open_store();
    ASSERT_NE(store, nullptr);
    char value[64];
    bool is_text = false;
    ASSERT_EQ(config_read_text(store, "BaseURL", value, sizeof value, &is_text), 0u);
    EXPECT_STREQ(value, "https://first");

    // The same store, not reopened, returns the new value: the file is read again at each read
    // rather than kept from config_open.
    write_config("BaseURL=https://second\n");
    ASSERT_EQ(config_read_text(store, "BaseURL", value, sizeof value, &is_text), 0u);
    EXPECT_STREQ(value, "https://second");

    // A file removed while the service runs is a failed read, not a crash.
    unlink(path.c_str());
    // Removing the file leaves the open store usable; the read itself reports ENOENT.
    EXPECT_EQ(config_read_text(store, "BaseURL", value, sizeof value, &is_text),
              static_cast<uint32_t>(ENOENT));
    config_close(store);
}

TEST_F(ConfigFile, InstallWritesTheDefaultOnlyWhenTheFileHasNone)
{
    struct PrepareCase {
        const char *name;
        bool exists;
        std::string before;
        std::string after;
    };
    const PrepareCase cases[] = {
        {"no folder, no file", false, "", "BaseURL=https://d.example\n"},
        {"other values, no final line break", true, "# site\nProxyURL=-",
         "# site\nProxyURL=-\nBaseURL=https://d.example\n"},
        {"only a comment naming it", true, "#BaseURL=https://x\n",
         "#BaseURL=https://x\nBaseURL=https://d.example\n"},
        {"own value stays", true, "BaseURL=https://own\r\nProxyURL=-\n",
         "BaseURL=https://own\r\nProxyURL=-\n"},
        {"empty own value stays", true, "BaseURL=\n", "BaseURL=\n"},
    };
    // The file goes to the service's group, which /install makes first.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, as /install does";
    // service_prepare_account creates the veskanvav group that getgrnam looks up below; it must
    // run before the group check.
    const wchar_t *account_call = nullptr;
    ASSERT_TRUE(service_prepare_account(&account_call));
    // One thread in this test.
    // cppcheck-suppress getgrnamCalled
    const group *service_group = getgrnam("veskanvav");
    ASSERT_NE(service_group, nullptr);
    // A 077 mask would strip group and other bits from anything created, so the 0755 folder and
    // 0640 file modes checked below must be set by config_prepare_text itself.
    mode_t old_mask = umask(077);
    for (const PrepareCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts without the conf folder; only cases with exists set write their file
        // back first.
        std::string command = "rm -rf '" + folder + "/conf'";
        ASSERT_EQ(system(command.c_str()), 0);
        if (c.exists)
            write_config(c.before);
        // Starts non-null so that the check below proves config_prepare_text clears it on success.
        const wchar_t *failed_call = L"unset";
        EXPECT_EQ(config_prepare_text("BaseURL", "https://d.example", &failed_call), 0u);
        EXPECT_EQ(failed_call, nullptr);
        EXPECT_EQ(read_file(path), c.after);
        // The folder's mode is checked only in the case where config_prepare_text had to create
        // it.
        if (!c.exists) {
            struct stat info;
            ASSERT_EQ(stat((folder + "/conf").c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0755u);
        }
        // Readable by root and the service's group only, as the package makes it.
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        EXPECT_EQ(info.st_uid, 0u);
        EXPECT_EQ(info.st_gid, service_group->gr_gid);
    }
    umask(old_mask);
}

TEST_F(ConfigFile, InstallNamesTheCallThatFailed)
{
    // A file where the folder should be.
    write_file(folder + "/conf", "");
    // Because a plain file occupies the folder's path, opening the configuration file fails with
    // ENOTDIR, and failed_call names that call.
    const wchar_t *failed_call = nullptr;
    EXPECT_EQ(config_prepare_text("BaseURL", "https://d.example", &failed_call),
              static_cast<uint32_t>(ENOTDIR));
    ASSERT_NE(failed_call, nullptr);
    EXPECT_STREQ(failed_call, L"open");
    EXPECT_EQ(os_last_error(), static_cast<uint32_t>(ENOTDIR));
}

// A line that is neither a comment nor Name=Value is told at the start, with
// the file and its first such line; good files say nothing.
TEST_F(ConfigFile, LineWithoutEqualsSignIsToldWithItsNumber)
{
    const struct {
        std::string file;
        const char *line; // null: no event
    } cases[] = {
        {"# comment\n\nBaseURL = https://a.example\nProxyURL=-\n", nullptr},
        {"# comment\nBaseURL https://a.example\nProxyURL\n", "2"},
        {"BaseURL=https://a.example\r\n   \r\n\t\r\nCryptokiLibrary\n", "4"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        write_config(c.file);
        settings s{};
        events_begin();
        ASSERT_TRUE(settings_open_reported(&s));
        std::string events = events_end();
        settings_close(&s);
        if (c.line == nullptr)
            EXPECT_EQ(events, "");
        else
            EXPECT_EQ(count_events(events, MSG_CONFIG_LINE_WITHOUT_EQUALS, {path.c_str(), c.line}),
                      1)
                << events;
    }
}

// CryptokiLibrary is used from the start on: a change is told once per new
// value, as needing a restart, and going back to the loaded one is silent.
TEST_F(ConfigFile, ChangedCardLibraryIsToldOnceAsNeedingARestart)
{
    // Opening and reading CryptokiLibrary once makes /opt/first.so the loaded value that every
    // later change is compared with.
    write_config("BaseURL=https://a.example\nCryptokiLibrary=/opt/first.so\n");
    settings s{};
    ASSERT_TRUE(settings_open_reported(&s));
    ASSERT_TRUE(settings_read_reported(&s, SETTING_CRYPTOKI_LIBRARY, nullptr));
    const struct {
        const char *file_value;
        int events; // 0x8F020162 with the new and the loaded name
    } steps[] = {
        {"/opt/first.so", 0}, {"/opt/second.so", 1}, {"/opt/second.so", 0},
        {"/opt/first.so", 0}, {"/opt/second.so", 1}, {"/opt/third.so", 1},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.file_value);
        write_config(std::string("BaseURL=https://a.example\nCryptokiLibrary=") + step.file_value +
                     "\n");
        events_begin();
        settings_restart_change_reported(&s);
        std::string events = events_end();
        EXPECT_EQ(count_events(events, MSG_CRYPTOKI_LIBRARY_CHANGED), step.events) << events;
        EXPECT_EQ(
            count_events(events, MSG_CRYPTOKI_LIBRARY_CHANGED, {step.file_value, "/opt/first.so"}),
            step.events)
            << events;
    }
    // Removed from the file: the default is a change too.
    write_config("BaseURL=https://a.example\n");
    events_begin();
    settings_restart_change_reported(&s);
    // With the value removed the default library name is the new value and is told as a change.
    EXPECT_EQ(count_events(events_end(), MSG_CRYPTOKI_LIBRARY_CHANGED, {"libvavpkcs11.so"}), 1);
    settings_close(&s);
}

// The shared base URL: refused values are not cut and leave the last good one.
TEST_F(ConfigFile, BaseUrlRefusalsKeepTheLastGoodValue)
{
    write_config("BaseURL=https://good.example\n");
    settings s{};
    ASSERT_TRUE(settings_open_reported(&s));
    char copy[SETTING_TEXT_SIZE];
    ASSERT_TRUE(settings_read_reported(&s, SETTING_BASE_URL, copy));
    EXPECT_STREQ(copy, "https://good.example");

    // 1024 bytes: one past the limit.
    const std::string refused[] = {"BaseURL=https://" + std::string(1016, 'x') + "\n",
                                   "ProxyURL=-\n"};
    for (const std::string &file : refused) {
        write_config(file);
        events_begin();
        // Filling copy with 'z' makes the check below prove that a refusal writes the last good
        // value back into copy rather than leaving the buffer as it was.
        memset(copy, 'z', sizeof copy);
        EXPECT_FALSE(settings_read_reported(&s, SETTING_BASE_URL, copy));
        std::string events = events_end();
        EXPECT_EQ(count_events(events, MSG_BASE_URL_READ_FAILED), 1) << events;
        EXPECT_STREQ(copy, "https://good.example");
    }

    write_config("BaseURL=https://next.example\n");
    EXPECT_TRUE(settings_read_reported(&s, SETTING_BASE_URL, copy));
    EXPECT_STREQ(copy, "https://next.example");
    settings_close(&s);
}

// What the service takes as BaseURL, at start and before every request: an
// https URL with a host that leaves room for the longest request path; a
// trailing slash is dropped. A refusal names its cause in the BaseURL event and
// keeps the last good value, so nothing goes to the refused address.
TEST_F(ConfigFile, BaseUrlIsJudgedBeforeUse)
{
    const std::string longest = "https://" + std::string(1005 - 8, 'h');
    struct JudgeCase {
        const char *name;
        std::string value;
        const char *used;  // null: refused
        const char *cause; // part of the event's text
        const char *code;  // the event's code: EINVAL or EOVERFLOW
    };
    const JudgeCase cases[] = {
        {"plain", "https://vav.example", "https://vav.example", nullptr, nullptr},
        {"scheme in capitals", "HTTPS://vav.example/api", "HTTPS://vav.example/api", nullptr,
         nullptr},
        {"trailing slash", "https://vav.example/", "https://vav.example", nullptr, nullptr},
        {"trailing slashes after a path", "https://vav.example/api//", "https://vav.example/api",
         nullptr, nullptr},
        {"longest", longest, longest.c_str(), nullptr, nullptr},
        {"longest with a slash", longest + "/", longest.c_str(), nullptr, nullptr},
        {"plain http", "http://127.0.0.1:8080", nullptr, "not an https URL", "00000016"},
        {"another scheme", "ftp://vav.example", nullptr, "not an https URL", "00000016"},
        {"no scheme", "vav.example", nullptr, "not an https URL", "00000016"},
        {"empty", "", nullptr, "the value is empty", "00000016"},
        {"no host", "https://", nullptr, "no host name", "00000016"},
        {"only slashes", "https:////", nullptr, "no host name", "00000016"},
        {"port without host", "https://:443", nullptr, "no host name", "00000016"},
        {"one byte too long", longest + "x", nullptr, "longer than 1005 bytes", "0000004B"},
    };
    // One settings object serves every case: each iteration opens it, stores good.example as the
    // last good value, and closes it at the end.
    settings s{};
    for (const JudgeCase &c : cases) {
        SCOPED_TRACE(c.name);
        write_config("BaseURL=https://good.example\n");
        ASSERT_TRUE(settings_open_reported(&s));
        char copy[SETTING_TEXT_SIZE];
        ASSERT_TRUE(settings_read_reported(&s, SETTING_BASE_URL, copy));
        // The judged value replaces the good one in the file; the read that follows either takes
        // it or keeps good.example.
        write_config("BaseURL=" + c.value + "\n");
        events_begin();
        bool taken = settings_read_reported(&s, SETTING_BASE_URL, copy);
        std::string events = events_end();
        EXPECT_EQ(taken, c.used != nullptr);
        EXPECT_STREQ(copy, c.used != nullptr ? c.used : "https://good.example");
        if (c.used == nullptr) {
            EXPECT_EQ(count_events(events, MSG_BASE_URL_READ_FAILED), 1) << events;
            EXPECT_NE(events.find(c.cause), std::string::npos) << events;
            EXPECT_NE(events.find(c.code), std::string::npos) << events;
        } else {
            EXPECT_EQ(events, "");
        }

        // The diagnostics see the same value, and nothing where it is refused.
        config_store *store = open_store();
        setting_inspection inspected;
        settings_inspect(store, SETTING_BASE_URL, &inspected);
        config_close(store);
        EXPECT_STREQ(inspected.value, c.value.c_str());
        EXPECT_STREQ(inspected.effective, c.used != nullptr ? c.used : "");
        settings_close(&s);
    }
}

} // namespace
