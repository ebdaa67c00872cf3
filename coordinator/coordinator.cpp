// Sets up what the worker threads share, starts them and waits until one of
// them ends (always a failure) or the service is asked to stop.
#include "coordinator/coordinator.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "link/http.h"
#include "link/threads.h"
#include "link/token_list.h"
#include "platform/exe_path.h"
#include "platform/os_error.h"
#include "platform/uuid.h"
#include "token/cryptoki_binding.h"

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

char ca_path[16384];
config_store *config_key;
char uuid_header[128];

// Rewritten before every request by either worker thread; each request takes its
// own copy under the lock.
static char base_url[BASE_URL_SIZE];
static std::mutex base_url_lock;

bool read_base_url(char *copy)
{
    char value[BASE_URL_SIZE];
    bool is_text = false;
    bool ok = false;
    if (config_read_text(config_key, "BaseURL", value, sizeof value, &is_text) != 0)
        report_win32_error(MSG_BASE_URL_READ_FAILED);
    else if (!is_text)
        report_event(MSG_BASE_URL_NOT_TEXT);
    else
        ok = true;

    std::lock_guard<std::mutex> hold(base_url_lock);
    if (ok)
        memcpy(base_url, value, sizeof base_url);
    if (copy != nullptr)
        memcpy(copy, base_url, sizeof base_url);
    return ok;
}

// A failure here ends the process: the service cannot speak to its server
// without an identity.
static void make_uuid_header(void)
{
    char identity[120];
    const wchar_t *failed_call = nullptr;
    if (uuid_create_text(identity, sizeof identity, &failed_call) != 0)
        fatal_win32_error(failed_call);
    snprintf(uuid_header, sizeof uuid_header, "X-UUID: %s", identity);
}

// The end of the main wait, given the index of the signalled handle.
static int finish(uint32_t woken)
{
    if (woken == WAIT_RESULT_FAILED) {
        report_win32_error(MSG_MAIN_WAIT_FAILED);
        return 1;
    }
    switch (woken) {
    case 0:
        report_event(MSG_EXCHANGE_THREAD_ENDED);
        return 1;
    case 1:
        report_event(MSG_MONITOR_THREAD_ENDED);
        return 1;
    case 2:
        // The server learns that no card is present any more; the answer does
        // not change the stop.
        http_post("/vav/v1/token_info", "[]", nullptr, nullptr, 5);
        curl_global_cleanup();
        return 0;
    default: {
        wchar_t value[16];
        swprintf(value, 16, L"%lX", static_cast<unsigned long>(woken));
        report_generic(MSG_MAIN_WAIT_UNEXPECTED, value, static_cast<const wchar_t *>(nullptr));
        return 1;
    }
    }
}

int run_coordinator(os_handle **stop_event)
{
    os_handle *waits[3] = {nullptr, nullptr, *stop_event};

    exe_path(ca_path, sizeof ca_path);
    path_replace_file_name(ca_path, sizeof ca_path, "ca");

    if (config_open(&config_key) != 0) {
        report_win32_error(MSG_CONFIG_KEY_OPEN_FAILED);
        return 1;
    }
    make_uuid_header();
    if (!read_base_url())
        return 1;

    CURLcode code = curl_global_init(CURL_GLOBAL_ALL);
    if (code != CURLE_OK) {
        report_curl_error(MSG_CURL_INIT_FAILED, code, nullptr);
        return 1;
    }
    // token_list_lock is a std::mutex, ready from the start.
    token_list_event = event_create(true, false);
    if (token_list_event == nullptr) {
        report_win32_error(MSG_TOKEN_LIST_EVENT_FAILED);
        return 1;
    }
    // Started first: it only waits on token_list_event until the monitor has
    // published a card, which needs the library initialised below.
    waits[0] = thread_start(command_exchange_thread, nullptr);
    if (waits[0] == nullptr) {
        report_win32_error(MSG_EXCHANGE_THREAD_FAILED);
        return 1;
    }
    if (!initialize_cryptoki())
        return 1;
    waits[1] = thread_start(token_monitor_thread, nullptr);
    if (waits[1] == nullptr) {
        report_win32_error(MSG_MONITOR_THREAD_FAILED);
        return 1;
    }
    return finish(wait_any(waits, 3, WAIT_NO_LIMIT));
}
