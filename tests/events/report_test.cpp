// Event reporting on Linux: events are single stderr lines rendered from the
// catalog; the fall-backs and diagnostic lines are the console forms of the
// Windows product. Every check reads what actually reached file descriptor 2.
#include "events/message_ids.h"
#include "events/report.h"
#include "platform/alloc.h"
#include "platform/os_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// A libcurl failure as the link reports it: libcurl's text for the code.
static int curl_failure(uint32_t message_id, int code, const char *extra)
{
    // Passes the code on unchanged as a uint32_t and narrows report_code_failure's result back to
    // int; the tests expect that result to equal the code given, e.g. 7 for code 7.
    return static_cast<int>(report_code_failure(message_id, static_cast<uint32_t>(code),
                                                curl_easy_strerror(static_cast<CURLcode>(code)),
                                                extra));
}

namespace
{

// Redirects file descriptor 2 into a temporary file until finish().
struct stderr_capture {
    // A duplicate of the original descriptor 2, kept from start() until finish() puts it back; -1
    // before start().
    int saved = -1;
    // The temporary file that descriptor 2 points at while capturing.
    FILE *file = nullptr;

    void start()
    {
        // Flushes text already buffered in stderr so that it goes to the real descriptor 2 and not
        // into the capture.
        fflush(stderr);
        file = tmpfile();
        // ASSERT_NE can only be used in a function returning void; on failure it returns from
        // start() before either descriptor call.
        ASSERT_NE(file, nullptr);
        // Without this copy, finish() would have nothing to restore descriptor 2 from.
        saved = dup(STDERR_FILENO);
        // Replaces descriptor 2 itself, so writes made straight to the descriptor are captured as
        // well as those made through the stderr stream.
        dup2(fileno(file), STDERR_FILENO);
    }

    std::string finish()
    {
        // Text the reports left in the stderr buffer must reach the file before descriptor 2 is
        // switched back, or it would be written to the real stderr later.
        fflush(stderr);
        // Restores the original descriptor 2; closing the duplicate on the next line keeps each
        // capture from leaking a descriptor.
        dup2(saved, STDERR_FILENO);
        close(saved);
        std::string text;
        // The writes through descriptor 2 moved the offset it shares with the file to the end; the
        // stream must go back to the start before reading.
        rewind(file);
        char chunk[4096];
        size_t n;
        // Reads the whole file in 4096-byte pieces; fread returns 0 at the end, which ends the
        // loop.
        while ((n = fread(chunk, 1, sizeof chunk, file)) > 0)
            text.append(chunk, n);
        // fclose removes the file that tmpfile created.
        fclose(file);
        return text;
    }
};

// Runs action with descriptor 2 redirected and returns exactly what it wrote there; the empty
// string if it wrote nothing.
std::string captured(const std::function<void()> &action)
{
    stderr_capture capture;
    capture.start();
    action();
    return capture.finish();
}

// The system's text for an error code, which the event lines show in parentheses after the
// eight-digit code.
std::string system_text(int code)
{
    return strerror(code);
}

// libcurl's text for a code, as curl_failure passes it to the report.
std::string curl_text(int code)
{
    return curl_easy_strerror(static_cast<CURLcode>(code));
}

// The three locale variables choose the language of the texts and JOURNAL_STREAM turns on the
// priority prefix, so each test starts with all four unset.
const char *const LOCALE_VARIABLES[] = {"LC_ALL", "LC_MESSAGES", "LANG", "JOURNAL_STREAM"};

// Every test starts with an open event source, English and no journal.
class Report : public ::testing::Test
{
  protected:
    // Holds only the variables that were set before the test, so that a variable that was unset
    // stays unset after TearDown.
    std::vector<std::pair<std::string, std::string>> saved_env;

    // Unsetting every locale variable leaves English, and unsetting JOURNAL_STREAM leaves lines
    // without a prefix; the source is then opened so that reports become event lines.
    void SetUp() override
    {
        for (const char *name : LOCALE_VARIABLES) {
            if (const char *value = getenv(name))
                saved_env.emplace_back(name, value);
            unsetenv(name);
        }
        register_event_source();
    }

    void TearDown() override
    {
        // Ends any allocation failures a test turned on, so that they cannot carry over into the
        // next test.
        alloc_fail_never();
        // Clears whatever the test set before putting back the saved values.
        for (const char *name : LOCALE_VARIABLES)
            unsetenv(name);
        for (auto &[name, value] : saved_env)
            setenv(name.c_str(), value.c_str(), 1);
        // Opens the source again, since some tests deregister it.
        register_event_source();
    }
};

// The configuration file that the Linux texts name instead of the registry key.
std::string config_file(void)
{
    // An unset or empty VESKANVAV_CONFIG gives the default path; any other value is used as it
    // stands, e.g. "/tmp/100%done/vav.conf".
    const char *path = getenv("VESKANVAV_CONFIG");
    return path != nullptr && *path != '\0' ? path : "/etc/veskanvav/veskanvav.conf";
}

std::string config_open_text(void)
{
    // The English text of MSG_CONFIG_KEY_OPEN_FAILED up to the code; callers append the
    // eight-digit code and the parenthesised error text.
    return "The Veskan VAV service was unable to open the configuration file [" + config_file() +
           "]. This may mean that the service has not been installed correctly. The reported "
           "error was ";
}
// English and Dutch texts of MSG_JSON_SIZE_MISMATCH, used to tell which language a report was
// rendered in.
const std::string JSON_ENGLISH =
    "An internal error occurred while attempting to construct a JSON structure of inserted "
    "smartcard tokens. Please report this error to the Veskan helpdesk. The service will terminate "
    "because of this error: the process' memory may have been corrupted.";
const std::string JSON_DUTCH =
    "Er is een interne fout opgetreden tijdens het construeren van een JSON structuur waarin "
    "ingestoken passen in paslezer worden gerapporteerd. Meld deze fout alstublieft aan de Veskan "
    "helpdesk. De service wordt afgesloten vanwege deze fout: het interne werkgeheugen van het "
    "proces kan gecorrumpeerd zijn geraakt.";

} // namespace

// Needs no fixture: the type and category are worked out from the identifier alone. The rows show
// the high bits giving the type, e.g. 0x4F... information 4 and 0xCF... error 1, and unknown
// facilities such as 0xFFF and 0x005 giving category 1.
TEST(EventMapping, TypeAndCategoryFollowSeverityAndFacility)
{
    struct row {
        uint32_t id;
        uint16_t type;
        uint16_t category;
    } rows[] = {
        {MSG_SERVICE_STARTED, 4, 2},         // information, service
        {MSG_EVENT_SOURCE_FAILED, 2, 2},     // warning, service
        {MSG_CONFIG_KEY_OPEN_FAILED, 1, 2},  // error, service
        {MSG_TOKEN_LIST_EVENT_FAILED, 1, 1}, // facility 0x0FF: system
        {MSG_CURL_SAID, 4, 3},               // network
        {MSG_COMMAND_FETCH_FAILED, 2, 3},    // network
        {MSG_EXCHANGE_THREAD_ENDED, 1, 3},   // network
        {MSG_CRYPTOKI_WARNING, 2, 4},        // VAV card
        {MSG_MONITOR_THREAD_ENDED, 1, 4},    // VAV card
        {MSG_BASE64_DECODE_FAILED, 1, 1},    // facility 0xF03 is filed as system
        {MSG_MISSING_COMMA_AFTER_PIN, 1, 1},
        {MSG_SPURIOUS_COMMA_AFTER_CARD_NUMBER, 1, 1},
        {0x00000001, 0, 1}, // severity 0: success, no facility
        {0x4FFF0100, 4, 1}, // an unknown facility: system, never "Veskan"
        {0xC0050100, 1, 1},
    };
    for (const row &r : rows) {
        // Shows the failing identifier in hexadecimal, the form used in the rows.
        SCOPED_TRACE(testing::Message() << std::hex << r.id);
        EXPECT_EQ(event_type_of(r.id), r.type);
        EXPECT_EQ(event_category_of(r.id), r.category);
    }
}

// Each report with an open source is one line: the identifier, a space and the
// catalog text with the insertion strings in place.
TEST_F(Report, EventLinesCarryIdentifierTextAndInsertionStrings)
{
    // Each row pairs a report call with the exact text expected on descriptor 2, newline included.
    struct row {
        const char *name;
        std::function<void()> report;
        std::string expected;
    } rows[] = {
        {"win32 error code 5 as eight digits",
         [] {
             // report_win32_error takes the code that os_set_last_error stored and returns it; the
             // line shows it as eight hex digits, 00000005, before the system's text.
             os_set_last_error(5);
             EXPECT_EQ(report_win32_error(MSG_CONFIG_KEY_OPEN_FAILED), 5u);
         },
         "0xCF00012F " + config_open_text() + "00000005 (" + system_text(5) + ").\n"},
        {"curl error without extra text gives -",
         [] { EXPECT_EQ(curl_failure(MSG_CURL_REQUEST_FAILED, 7, nullptr), 7); },
         "0xCF01012B The Veskan VAV service was unable to communicate with Veskan over the "
         "network. The reported error was 00000007 (" +
             curl_text(7) + " - -). This attempt failed, but other attempts may follow.\n"},
        {"curl error with extra text",
         [] { EXPECT_EQ(curl_failure(MSG_CURL_SETUP_FAILED, 43, "CURLOPT_URL"), 43); },
         "0xCF01012A The Veskan VAV service was unable to set up a cURL handle to talk to Veskan "
         "over the network. The reported error was 0000002B (" +
             curl_text(43) +
             " - CURLOPT_URL). Veskan will not be contacted in this attempt, but other attempts "
             "may "
             "follow.\n"},
        {"list form without strings", [] { report_event(MSG_SERVICE_STARTED); },
         "0x4F000109 The Veskan VAV service has been successfully started.\n"},
        {"list form with two strings",
         [] {
             // The two strings take the places of the catalog's %1 and %2.
             report_strings(MSG_CRYPTOKI_ERROR, {"C_Login()", "CKR_PIN_INCORRECT"});
         },
         "0xCF02010F The Cryptoki library (which interfaces with the smartcard facilities) "
         "returned an error code for a call to the function C_Login(). The returned code was "
         "CKR_PIN_INCORRECT.\n"},
        {"a missing insertion string stays a placeholder",
         [] { report_strings(MSG_CRYPTOKI_ERROR, {"C_Login()"}); },
         "0xCF02010F The Cryptoki library (which interfaces with the smartcard facilities) "
         "returned an error code for a call to the function C_Login(). The returned code was "
         "%2.\n"},
        {"line breaks of a server answer do not split the event; UTF-8 survives",
         [] { report_generic(MSG_SERVER_ERROR_STATUS, "bad\r\nrequest\nfür ë"); },
         "0xCF01012D Veskan has reported an error while this service was informing it of the "
         "status of currently inserted smartcards. Perhaps this is a temporary condition, or "
         "there may be something wrong with the network settings. There will possibly be other "
         "attempts to report the current status after this. The reported error was: bad request "
         "für ë\n"},
        {"an identifier without catalog text keeps its strings",
         [] {
             // With no catalog text, each string is listed as %n=value after the identifier, in
             // order.
             report_strings(0xC0DE0001, {"a", "b c"});
         },
         "0xC0DE0001 (no text in the catalog) %1=a %2=b c\n"},
        {"more strings than fit the local array",
         [] {
             // All ten strings appear, numbered %1 to %10.
             report_strings(0x0000BEEF, {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"});
         },
         "0x0000BEEF (no text in the catalog) %1=1 %2=2 %3=3 %4=4 %5=5 %6=6 %7=7 %8=8 %9=9 "
         "%10=10\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // Each row is captured on its own, so one row's output cannot run into the next.
        EXPECT_EQ(captured(r.report), r.expected);
    }
}

// With JOURNAL_STREAM set, each line starts with a syslog priority by severity: <3> for an error,
// <4> for a warning and <6> for information.
TEST_F(Report, JournalPrefixFollowsSeverity)
{
    struct row {
        uint32_t id;
        const char *prefix;
    } rows[] = {
        {MSG_SERVICE_FAILED, "<3>0xCF00010D "},
        {MSG_COMMAND_FETCH_FAILED, "<4>0x8F010136 "},
        {MSG_SERVICE_STARTED, "<6>0x4F000109 "},
    };
    // Only whether the variable is set matters to these rows; the value just has the usual
    // device:inode shape.
    setenv("JOURNAL_STREAM", "8:12345", 1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.prefix);
        std::string line = captured([&] { report_event(r.id); });
        // rfind with position 0 can only match at the start, so this checks that the line begins
        // with the prefix.
        EXPECT_EQ(line.rfind(r.prefix, 0), 0u) << line;
        // The event is one line: its only newline is the last character.
        EXPECT_EQ(line.find('\n'), line.size() - 1);
    }
    unsetenv("JOURNAL_STREAM");
    // Once JOURNAL_STREAM is unset, the same report has no prefix again.
    EXPECT_EQ(captured([] { report_event(MSG_SERVICE_FAILED); }).rfind("0xCF00010D ", 0), 0u);
}

// The first non-empty variable of LC_ALL, LC_MESSAGES and LANG decides, and only the language "nl"
// gives Dutch, with or without territory or modifier; "C", "en_US" and "nds_DE" give English.
TEST_F(Report, LanguageFollowsTheFirstSetLocaleVariable)
{
    struct row {
        const char *lc_all, *lc_messages, *lang;
        bool dutch;
    } rows[] = {
        {"", "", "nl_NL.UTF-8", true},
        {"", "", "nl", true},
        {"", "", "nl_BE@euro", true},
        {"", "nl_NL.UTF-8", "en_US.UTF-8", true},
        {"", "en_US.UTF-8", "nl_NL.UTF-8", false},
        {"C", "nl_NL.UTF-8", "nl_NL.UTF-8", false},
        {"nl_NL.UTF-8", "en_US.UTF-8", "", true},
        {"", "", "nds_DE.UTF-8", false}, // Low German is not Dutch
        {"", "", "", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.lc_all << "|" << r.lc_messages << "|" << r.lang);
        // An empty value is skipped like an unset one: in the row "", "en_US.UTF-8",
        // "nl_NL.UTF-8", LC_MESSAGES decides and the text is English.
        setenv("LC_ALL", r.lc_all, 1);
        setenv("LC_MESSAGES", r.lc_messages, 1);
        setenv("LANG", r.lang, 1);
        EXPECT_EQ(captured([] { report_event(MSG_JSON_SIZE_MISMATCH); }),
                  "0xCF000127 " + (r.dutch ? JSON_DUTCH : JSON_ENGLISH) + "\n");
    }
}

// After deregistration (the last status report of the service) there is no
// source: generic reports become console lines, error reports message boxes.
TEST_F(Report, WithoutEventSourceReportsGoToTheConsole)
{
    // The second call checks that deregistering an already closed source causes no output or
    // failure of its own.
    deregister_event_source();
    deregister_event_source(); // a second call finds nothing to close
    struct row {
        const char *name;
        std::function<void()> report;
        std::string expected;
    } rows[] = {
        {"one string, identifier without leading zeros",
         [] { report_generic(0x0000ABCD, "plain text"); }, "Message ABCD: plain text\n"},
        {"one string", [] { report_generic(MSG_SERVER_ERROR_STATUS, "---"); },
         "Message CF01012D: ---\n"},
        {"list without strings", [] { report_event(MSG_SERVICE_STOPPED); }, "Message 4F00010E\n"},
        {"list with strings",
         [] {
             // Without a source, the list form prints the identifier in hexadecimal and then one
             // Param line per string; UTF-8 text is written as it stands.
             report_strings(MSG_CRYPTOKI_WARNING, {"C_GetTokenInfo()", "CKR_Ä"});
         },
         "Message 8F020125\nParam: C_GetTokenInfo()\nParam: CKR_Ä\n"},
        {"win32 error",
         [] {
             os_set_last_error(5);
             // Outside service mode an error report without a source prints only the error text,
             // in the message-box form, with no identifier.
             EXPECT_EQ(report_win32_error(MSG_STOPPED_REPORT_FAILED), 5u);
         },
         "Error: " + system_text(5) + "\n"},
        {"curl error without extra text",
         [] { EXPECT_EQ(curl_failure(MSG_CURL_INIT_FAILED, 2, nullptr), 2); },
         "Error: " + curl_text(2) + "\n"},
        {"curl error with extra text",
         [] { EXPECT_EQ(curl_failure(MSG_CURL_REQUEST_FAILED, 28, "after 305 s"), 28); },
         "Error: " + curl_text(28) + "\nExtra error information: after 305 s\n"},
    };
    // Each row is captured separately, as in the event-line test.
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(captured(r.report), r.expected);
    }
}

// A service has no desktop: its error reports never take the message box
// fall-back, they become the console lines of every other report.
TEST_F(Report, WithoutEventSourceAServiceReportsErrorsAsConsoleLines)
{
    deregister_event_source();
    // Service mode changes only the form of error reports without a source: identifier, then Param
    // lines with the eight-digit code, its text and the extra text or "-".
    report_set_service_mode(true);
    struct row {
        const char *name;
        std::function<void()> report;
        std::string expected;
    } rows[] = {
        {"win32 error",
         [] {
             os_set_last_error(5);
             EXPECT_EQ(report_win32_error(MSG_STOPPED_REPORT_FAILED), 5u);
         },
         "Message 8F000105\nParam: 00000005\nParam: " + system_text(5) + "\n"},
        {"curl error without extra text",
         [] { EXPECT_EQ(curl_failure(MSG_CURL_INIT_FAILED, 2, nullptr), 2); },
         "Message CF000108\nParam: 00000002\nParam: " + curl_text(2) + "\nParam: -\n"},
        {"curl error with extra text",
         [] { EXPECT_EQ(curl_failure(MSG_CURL_REQUEST_FAILED, 28, "after 305 s"), 28); },
         "Message CF01012B\nParam: 0000001C\nParam: " + curl_text(28) + "\nParam: after 305 s\n"},
        {"generic report, unchanged", [] { report_event(MSG_SERVICE_STOPPED); },
         "Message 4F00010E\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(captured(r.report), r.expected);
    }
    // TearDown does not reset service mode, so the test turns it off itself.
    report_set_service_mode(false);
}

TEST_F(Report, FailedAllocationDropsTheOneStringReport)
{
    // With the next allocation made to fail, the one-string report writes nothing at all, not even
    // a partial line.
    alloc_fail_after(0);
    EXPECT_EQ(captured([] { report_generic(MSG_SERVER_ERROR_STATUS, "lost"); }), "");
    // Once allocations succeed again, the same report is written, so the loss above came from the
    // failed allocation alone.
    alloc_fail_never();
    EXPECT_NE(captured([] { report_generic(MSG_SERVER_ERROR_STATUS, "kept"); }).find("kept"),
              std::string::npos);
}

// Four threads each write 200 identical 300-character reports; if any two writes mixed, some line
// would differ from the reference line.
TEST_F(Report, LinesOfConcurrentReportsNeverInterleave)
{
    constexpr int THREADS = 4, REPORTS = 200;
    std::string out = captured([] {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; t++)
            threads.emplace_back([] {
                for (int i = 0; i < REPORTS; i++)
                    report_generic(MSG_SERVER_ERROR_STATUS, std::string(300, 'x').c_str());
            });
        for (std::thread &t : threads)
            t.join();
    });
    // The reference is one such report captured on its own, so the check does not depend on the
    // exact text.
    std::string expected =
        captured([] { report_generic(MSG_SERVER_ERROR_STATUS, std::string(300, 'x').c_str()); });
    size_t lines = 0;
    // Splits the output at each newline and compares every line with the reference.
    for (size_t start = 0; start < out.size(); lines++) {
        size_t end = out.find('\n', start) + 1;
        ASSERT_EQ(out.substr(start, end - start), expected) << "line " << lines;
        start = end;
    }
    // 4 times 200 gives 800 lines: no report may be lost or merged.
    EXPECT_EQ(lines, static_cast<size_t>(THREADS * REPORTS));
}

// A fresh process has not opened its event source yet ("/install" reports in
// this state): writes are refused and only the diagnostic lines appear.
TEST(ReportBeforeRegistration, WritesFailWithDiagnosticLines)
{
    // The threadsafe style runs the statement in a newly started copy of the test binary, so no
    // event source has been registered there yet.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each refused write gives its own diagnostic lines: the original code and identifier, the one
    // string, each listed string, or just the one line for the report without strings.
    std::string expected = "ReportEvent failed with error code 00000009\n"
                           "Original error code was 00000005 for message CF00012F\n"
                           "ReportEvent failed with error code 00000009 in report_curl_error()\n"
                           "Original error code was 00000007 for message CF01012B\n"
                           "ReportEvent failed with error code 00000009 in report_generic() with "
                           "one string\n"
                           "Message CF01012D with string: body\n"
                           "ReportEvent failed with error code 00000009 in report_generic() with "
                           "2 strings\n"
                           "String: C_Login()\n"
                           "String: CKR_PIN_LOCKED\n"
                           "ReportEvent failed with error code 00000009 in report_generic() with "
                           "0 strings\n";
    // The child compares its own capture and writes it to stderr, so a mismatch shows in the
    // failure; the exit code carries the result and the empty pattern matches any output.
    EXPECT_EXIT(
        {
            std::string out = captured([] {
                os_set_last_error(5);
                report_win32_error(MSG_CONFIG_KEY_OPEN_FAILED);
                curl_failure(MSG_CURL_REQUEST_FAILED, 7, nullptr);
                report_generic(MSG_SERVER_ERROR_STATUS, "body");
                report_strings(MSG_CRYPTOKI_ERROR, {"C_Login()", "CKR_PIN_LOCKED"});
                report_event(MSG_SERVICE_STARTED);
            });
            fputs(out.c_str(), stderr);
            _exit(out == expected ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// report_win32_error_and_exit ends the process with the last error code; the first case opens a
// source so that its event line can be matched.
TEST(ReportAndExit, ExitCodeIsTheReportedError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            register_event_source();
            os_set_last_error(5);
            report_win32_error_and_exit(MSG_CONTROL_HANDLER_FAILED);
        },
        testing::ExitedWithCode(5), "^0xCF000102 Could not register .*was 00000005 \\(");
    // Only eight bits reach the parent: a code ending in zero bits must not
    // read as success.
    EXPECT_EXIT(
        {
            os_set_last_error(0x100);
            report_win32_error_and_exit(MSG_CONTROL_HANDLER_FAILED);
        },
        testing::ExitedWithCode(1), "");
    // A call that failed without leaving an error code still ends as a failure.
    EXPECT_EXIT(
        {
            os_set_last_error(0);
            report_win32_error_and_exit(MSG_CONTROL_HANDLER_FAILED);
        },
        testing::ExitedWithCode(1), "");
    // fatal_win32_error also turns a zero code into exit status 1.
    EXPECT_EXIT(
        {
            os_set_last_error(0);
            fatal_win32_error(L"UuidCreateSequential");
        },
        testing::ExitedWithCode(1), "");
}

// Opens no source; the whole output must be the one line "ERROR:", the function name and
// strerror's text, and the exit status is the code, 2.
TEST(FatalError, WritesTheErrorLineAndExitsWithTheCode)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            os_set_last_error(2);
            fatal_win32_error(L"RegCreateKeyExW");
        },
        testing::ExitedWithCode(2), "^ERROR: RegCreateKeyExW: No such file or directory\n$");
}

// load_message_text returns the catalog text in the language chosen by LANG, as a wide string,
// without writing a report.
TEST_F(Report, LoadMessageTextInTheLocaleLanguage)
{
    struct row {
        const char *lang;
        uint32_t id;
        std::wstring expected;
    } rows[] = {
        {"en_US.UTF-8", MSG_DISPLAY_NAME, L"Halvirn/Veskan VAV communicator"},
        {"nl_NL.UTF-8", MSG_DISPLAY_NAME, L"Halvirn/Veskan VAV communicatiesoftware"},
        {"en_US.UTF-8", MSG_DESCRIPTION,
         L"(v1.4.0) Makes the VAV card readers that are connected to this workstation available "
         L"for use by healthcare professionals who use Halvirn/Veskan. Without this service, it "
         L"is not possible to make use of the RUZ functionality that is part of Halvirn/Veskan."},
        {"nl_NL.UTF-8", MSG_DESCRIPTION,
         L"(v1.4.0) Maakt de VAV paslezers die gekoppeld zijn aan dit werkstation beschikbaar "
         L"voor gebruik door zorgprofessionals die Halvirn/Veskan gebruiken. Zonder deze service "
         L"is het niet mogelijk om gebruik te maken van de RUZ functionaliteit van "
         L"Halvirn/Veskan."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.lang);
        setenv("LANG", r.lang, 1);
        EXPECT_EQ(std::wstring(load_message_text(r.id)), r.expected);
    }
    // With LANG unset the text is English; the given strings replace the placeholders, giving the
    // same text as the event line.
    unsetenv("LANG");
    const std::string open_text = config_open_text();
    EXPECT_EQ(std::wstring(load_message_text(MSG_CONFIG_KEY_OPEN_FAILED, {"00000005", "denied"})),
              std::wstring(open_text.begin(), open_text.end()) + L"00000005 (denied).");
}

// Every configuration text names the file it read, in both languages, and a
// "%" in the file's name stays itself; the registry key is gone from all.
TEST_F(Report, ConfigurationEventsNameTheFile)
{
    // The value getenv returns may not survive the setenv below, so a copy is kept for restoring
    // it.
    const char *saved = getenv("VESKANVAV_CONFIG");
    std::string keep = saved != nullptr ? saved : "";
    // A "%" in the path checks that the file's name is inserted as it stands and not read as an
    // insertion placeholder.
    setenv("VESKANVAV_CONFIG", "/tmp/100%done/vav.conf", 1);
    struct row {
        const char *lang;
        uint32_t id;
        std::string expected;
    } rows[] = {
        {"C", MSG_CONFIG_KEY_OPEN_FAILED,
         "0xCF00012F The Veskan VAV service was unable to open the configuration file "
         "[/tmp/100%done/vav.conf]. This may mean that the service has not been installed "
         "correctly. The reported error was 00000002 (" +
             system_text(2) + ").\n"},
        {"nl_NL.UTF-8", MSG_CONFIG_KEY_OPEN_FAILED,
         "0xCF00012F De Veskan VAV service kon het configuratiebestand [/tmp/100%done/vav.conf] "
         "niet openen. Mogelijk is de service niet correct ge\xC3\xAFnstalleerd. De gemelde fout "
         "was 00000002 (" +
             system_text(2) + ").\n"},
        {"C", MSG_BASE_URL_READ_FAILED,
         "0xCF00013F The Veskan VAV service was unable to read a value for the [BaseURL] value "
         "of [/tmp/100%done/vav.conf]. The reported error was 00000002 (" +
             system_text(2) + ").\n"},
        {"C", MSG_BASE_URL_NOT_TEXT,
         "0xCF000140 The value for the [BaseURL] value of [/tmp/100%done/vav.conf] is not text. "
         "This may indicate that the configuration file has been corrupted or that the service "
         "was not installed correctly.\n"},
        {"nl_NL.UTF-8", MSG_PROXY_URL_NOT_TEXT,
         "0xCF000142 De waarde [ProxyURL] van [/tmp/100%done/vav.conf] is geen tekst. Mogelijk "
         "is het configuratiebestand beschadigd of is de service niet correct "
         "ge\xC3\xAFnstalleerd.\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.expected.substr(0, 40));
        setenv("LANG", r.lang, 1);
        std::string line = captured([&] {
            os_set_last_error(2);
            // The two "not text" identifiers have no error code and are reported without one; the
            // others carry the code 2 set above.
            if (r.id == MSG_BASE_URL_NOT_TEXT || r.id == MSG_PROXY_URL_NOT_TEXT)
                report_event(r.id);
            else
                report_win32_error(r.id);
        });
        EXPECT_EQ(line, r.expected);
        // No text may name a registry key any more.
        EXPECT_EQ(line.find("HKEY"), std::string::npos);
    }
    // Restores VESKANVAV_CONFIG to its earlier value, or unsets it if it was unset, so that
    // config_file() in later tests is unaffected.
    unsetenv("LANG");
    if (saved != nullptr)
        setenv("VESKANVAV_CONFIG", keep.c_str(), 1);
    else
        unsetenv("VESKANVAV_CONFIG");
}

// "/install" with no text for the identifier: the process ends with the
// lookup's error, and with no source open only the diagnostic lines remain.
TEST(LoadMessageText, UnknownIdentifierEndsTheProcess)
{
    // The identifier has no catalog text and no source is open, so the child prints only two
    // diagnostic lines and exits with ENOMSG; the anchored pattern allows nothing else.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(load_message_text(0x4F001199), testing::ExitedWithCode(ENOMSG),
                "^ReportEvent failed with error code 00000009\n"
                "Original error code was 0000002A for message C0FF010C\n$");
}
