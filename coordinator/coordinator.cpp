// Sets up what the worker threads share, starts them and waits until one of
// them ends (always a failure) or the service is asked to stop.
#include "coordinator/coordinator.h"
#include "platform/alloc.h"
#include "config/settings.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "link/http.h"
#include "link/settings_report.h"
#include "link/tls_sessions.h"
#include "link/link_context.h"
#include "link/threads.h"
#include "platform/paths.h"
#include "platform/os_error.h"
#include "platform/uuid.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"

#include <chrono>
#include <cstdio>
#include <cstring>

// The service cannot speak to its server without an identity: a failure ends
// the run like any other set-up failure, after 0xCF000133.
static bool make_uuid_header(link_context *context)
{
    char identity[120];
    const wchar_t *failed_call = nullptr;
    if (uuid_create_text(identity, sizeof identity, &failed_call) != 0) {
        report_event(MSG_UUID_CREATE_FAILED);
        return false;
    }
    snprintf(context->uuid_header, sizeof context->uuid_header, "X-UUID: %s", identity);
    return true;
}

// The server learns that no card is present any more, at every end once the
// link is up, also after a failure: a card nobody can use must not stay
// listed. The answer changes nothing.
static int end_with_final_post(link_context *context, int result)
{
    // No global clean-up of libcurl: the exchange thread may still be inside
    // its long poll and the monitor inside a post, and libcurl must not be torn
    // down under them (on Windows it would end Winsock under a live request).
    // The process ends right after the stop.
    post_final_token_info(context, 5);
    status_write_stopped(&context->status);
    return result;
}

// The end of the main wait, given the index of the signalled handle.
static int finish(link_context *context, uint32_t woken)
{
    if (woken == WAIT_RESULT_FAILED) {
        report_win32_error(MSG_MAIN_WAIT_FAILED);
        return end_with_final_post(context, 1);
    }
    switch (woken) {
    case 0:
        report_event(MSG_EXCHANGE_THREAD_ENDED);
        return end_with_final_post(context, 1);
    case 1:
        report_event(MSG_MONITOR_THREAD_ENDED);
        return end_with_final_post(context, 1);
    case 2:
        // Ends a pause of the token monitor between attempts to reach the card service.
        if (context->stop_event != nullptr)
            event_set(context->stop_event);
        return end_with_final_post(context, 0);
    default: {
        char value[16];
        snprintf(value, sizeof value, "%lX", static_cast<unsigned long>(woken));
        report_strings(MSG_MAIN_WAIT_UNEXPECTED, {value});
        return end_with_final_post(context, 1);
    }
    }
}

// Steady milliseconds for the status record's pace.
static uint64_t steady_ms(void)
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The main wait: until a worker ends or the stop comes, writing the status
// record out whenever it is due (waits[3], when there is one, wakes it at a
// change). Returns the index of the handle that ended it, as wait_any.
static uint32_t wait_and_write_status(link_context *context, os_handle **waits)
{
    uint32_t count = waits[3] != nullptr ? 4 : 3;
    for (;;) {
        uint32_t timeout = status_write_due(&context->status, steady_ms());
        uint32_t woken = wait_any(waits, count, timeout);
        if (woken != 3 && woken != WAIT_RESULT_TIMEOUT)
            return woken;
    }
}

int run_coordinator(os_handle **stop_event)
{
    os_handle *waits[4] = {nullptr, nullptr, *stop_event, nullptr};
    char library[SETTING_TEXT_SIZE];

    // The worker threads are never joined: what they share lives until the
    // process ends.
    settings *config = vav_new<settings>();
    link_context *context = vav_new<link_context>();
    if (config == nullptr || context == nullptr) {
        vav_delete(config);
        vav_delete(context);
        report_event(MSG_OUT_OF_MEMORY);
        return 1;
    }
    context->config = config;
    context->pause = sleep_ms;
    status_started(&context->status);
    // Without it the folder would silently become "ca" in the working directory.
    if (exe_path(context->ca_path, sizeof context->ca_path) == 0) {
        report_win32_error(MSG_CA_PATH_FAILED);
        return 1;
    }
    path_replace_file_name(context->ca_path, sizeof context->ca_path, "ca");

    if (!settings_open_reported(config))
        return 1;
    if (!make_uuid_header(context))
        return 1;
    if (!settings_read_reported(config, SETTING_BASE_URL, nullptr))
        return 1;

    if (!link_global_init())
        return 1;
    // Without it (no memory, reported) every request makes a full handshake.
    context->sessions = tls_sessions_create();
    // token_list_lock is a std::mutex, ready from the start.
    context->token_list_event = event_create(true, false);
    if (context->token_list_event == nullptr) {
        report_win32_error(MSG_TOKEN_LIST_EVENT_FAILED);
        return end_with_final_post(context, 1);
    }
    // Manual-reset, set at the stop. Without it (no handle) the token
    // monitor's pauses in an outage are plain sleeps, which the stop does not
    // wait for either.
    context->stop_event = event_create(true, false);
    // Without it (no handle) the record is still written, once a minute.
    waits[3] = event_create(false, false);
    context->status.changed = waits[3];
    // Started first: it only waits on token_list_event until the monitor has
    // published a card, which needs the library that the monitor initialises.
    waits[0] = thread_start(command_exchange_thread, context);
    if (waits[0] == nullptr) {
        report_win32_error(MSG_EXCHANGE_THREAD_FAILED);
        return end_with_final_post(context, 1);
    }
    settings_read_reported(config, SETTING_CRYPTOKI_LIBRARY, library);
    // A library that cannot be loaded will not come back by itself; one that
    // does not initialise is an outage of the card service, which the token
    // monitor rides out.
    if (load_cryptoki(library, &context->cards) != CKR_OK) {
        report_cryptoki_load_failure(library);
        return end_with_final_post(context, 1);
    }
    waits[1] = thread_start(token_monitor_thread, context);
    if (waits[1] == nullptr) {
        report_win32_error(MSG_MONITOR_THREAD_FAILED);
        return end_with_final_post(context, 1);
    }
    return finish(context, wait_and_write_status(context, waits));
}
