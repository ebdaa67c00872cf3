// Drives the reporting operations on Windows for tests/events/wine_report_test.sh,
// which reads what Wine's event log and user32 saw. One scenario per run:
//   events   reports with an open event source
//   console  reports after the source has been closed again
//   service-console  the same in service mode, which never opens a box
//   exit     report_win32_error_and_exit with error 5
//   fatal    fatal_win32_error with a code that has a system text
//   fatal-unknown  fatal_win32_error with a code that has none
//   load     prints the display name and description from messages.dll (UTF-8)
#include "events/message_ids.h"
#include "events/report.h"
#include <curl/curl.h>

#include <windows.h>

#include <cstdio>
#include <cstring>

// A libcurl failure as the link reports it: libcurl's text for the code.
static int curl_failure(uint32_t message_id, int code, const char *extra)
{
    return static_cast<int>(report_code_failure(message_id, static_cast<uint32_t>(code),
                                                curl_easy_strerror(static_cast<CURLcode>(code)),
                                                extra));
}

static void print_utf8(const wchar_t *text)
{
    char utf8[8192];
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, utf8, sizeof utf8, nullptr, nullptr);
    if (n > 0)
        printf("%s\n", utf8);
}

static int events(void)
{
    register_event_source();
    report_event(MSG_SERVICE_STARTED);
    SetLastError(ERROR_ACCESS_DENIED);
    printf("win32 %lu\n",
           static_cast<unsigned long>(report_win32_error(MSG_CONFIG_KEY_OPEN_FAILED)));
    printf("curl %d\n", curl_failure(MSG_CURL_INIT_FAILED, 2, nullptr));
    curl_failure(MSG_CURL_SETUP_FAILED, 43, "CURLOPT_URL caf\xc3\xa9");
    report_generic(MSG_SERVER_ERROR_STATUS, "bad request");
    report_strings(MSG_CRYPTOKI_WARNING, {"C_GetTokenInfo()", "CKR_DEVICE_ERROR"});
    report_event(MSG_COMMAND_FETCH_FAILED);
    report_event(MSG_BASE64_DECODE_FAILED);
    report_event(MSG_SPURIOUS_COMMA_AFTER_CARD_NUMBER);
    report_event(MSG_MONITOR_THREAD_ENDED);
    report_event(MSG_EXCHANGE_THREAD_ENDED);
    report_event(MSG_TOKEN_LIST_EVENT_FAILED);
    // A code without a system text: the stand-in text is reported instead.
    SetLastError(0x2000BEEF);
    report_win32_error(MSG_STOPPED_REPORT_FAILED);
    deregister_event_source();
    return 0;
}

static int console(void)
{
    register_event_source();
    deregister_event_source();
    report_generic(MSG_SERVER_ERROR_STATUS, "body text");
    report_strings(MSG_CRYPTOKI_ERROR, {"C_Login()", "CKR_PIN_INCORRECT"});
    report_event(MSG_SERVICE_STOPPED);
    SetLastError(ERROR_ACCESS_DENIED);
    report_win32_error(MSG_STOPPED_REPORT_FAILED);
    curl_failure(MSG_CURL_INIT_FAILED, 2, nullptr);
    curl_failure(MSG_CURL_REQUEST_FAILED, 28, "after 305 s");
    return 0;
}

int main(int argc, char **argv)
{
    const char *scenario = argc > 1 ? argv[1] : "";
    if (strcmp(scenario, "events") == 0)
        return events();
    if (strcmp(scenario, "console") == 0)
        return console();
    if (strcmp(scenario, "service-console") == 0) {
        report_set_service_mode(true);
        return console();
    }
    if (strcmp(scenario, "exit") == 0) {
        register_event_source();
        SetLastError(ERROR_ACCESS_DENIED);
        report_win32_error_and_exit(MSG_CONTROL_HANDLER_FAILED);
    }
    if (strcmp(scenario, "fatal") == 0) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        fatal_win32_error(L"RegOpenKeyExW");
    }
    if (strcmp(scenario, "fatal-unknown") == 0) {
        SetLastError(0x2000BEEF);
        fatal_win32_error(L"UuidCreateSequential");
    }
    if (strcmp(scenario, "load") == 0) {
        print_utf8(load_message_text(MSG_DISPLAY_NAME));
        print_utf8(load_message_text(MSG_DESCRIPTION));
        return 0;
    }
    fprintf(stderr,
            "usage: report_probe events|console|service-console|exit|fatal|fatal-unknown|load\n");
    return 64;
}
