// The command exchange thread: long-polls the server while a card is present,
// carries out each command on the card it names and returns the result with the
// next request.
#include "events/message_ids.h"
#include "events/report.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "link/protocol.h"
#include "link/threads.h"
#include "platform/sync.h"

#include <chrono>
#include <cstdlib>
#include <cstring>

constexpr uint32_t EXCHANGE_TIMEOUT_SECONDS = 305;
constexpr uint32_t PAUSE_AFTER_FAILURE_MS = 3000;
// A poll that the server held this long before it answered empty, without
// "X-SECURITY", had no command to give: polled again at once. Below it the
// answer counts as one that came at once, so polls never follow each other
// faster than this.
constexpr uint64_t IDLE_POLL_HELD_MS = 1000;
// The pause after answers without "X-SECURITY" that came at once doubles from
// the first on while they go on, up to this.
constexpr uint32_t UNSECURED_PAUSE_MAX_MS = 60000;
static const char EXCHANGE_PATH[] = "/vav/v1/exchange";

static uint64_t steady_ms(void)
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// While no card is present, a document that waits is posted again whenever it
// is due: the server may be back although nothing polls it.
static void wait_for_card(link_context *context)
{
    std::unique_lock<std::mutex> hold(context->token_list_lock);
    while (context->token_list.entries == nullptr) {
        hold.unlock();
        if (wait_one(context->token_list_event, token_info_due_in_ms(context)) ==
            WAIT_RESULT_TIMEOUT)
            post_pending_token_info(context, true);
        hold.lock();
        event_reset(context->token_list_event);
    }
}

// An answer to a poll without "X-SECURITY": not an exchange, and whatever its
// body holds is not carried out. held_ms is how long the server kept the poll.
static void unsecured_poll(link_context *context, const HttpResponse *response, uint64_t held_ms)
{
    if (response->size == 0 && held_ms >= IDLE_POLL_HELD_MS) {
        // The server ended a long poll that had no command: the normal idle case.
        context->unsecured_polls = 0;
        return;
    }
    // A server that answers so at once (a wrong BaseURL) is named once until a
    // poll brings the line, and asked again ever more slowly.
    if (!context->unsecured_poll_reported) {
        context->unsecured_poll_reported = true;
        report_event(MSG_POLL_WITHOUT_SECURITY_LINE);
    }
    uint32_t pause = PAUSE_AFTER_FAILURE_MS;
    for (uint32_t i = 0; i < context->unsecured_polls && pause < UNSECURED_PAUSE_MAX_MS; ++i)
        pause *= 2;
    if (pause > UNSECURED_PAUSE_MAX_MS)
        pause = UNSECURED_PAUSE_MAX_MS;
    ++context->unsecured_polls;
    context->pause(pause);
}

// An answer without a command while no card is present ends the exchange:
// the thread waits for a card rather than keep a connection open for nothing.
static bool idle_without_card(link_context *context, const HttpResponse *response)
{
    if (response->data != nullptr && strnlen(response->data, response->size) > 0)
        return false;
    std::lock_guard<std::mutex> hold(context->token_list_lock);
    return context->token_list.entries == nullptr;
}

void command_exchange_pass(link_context *context)
{
    HttpResponse response = {};
    wait_for_card(context);

    // Due at once after a failed request: a poll that the server holds would
    // keep the document back for minutes once the server is back.
    post_pending_token_info(context, true);

    // An exchange begins with a fresh poll: no lines of an earlier one, and
    // bound to the BaseURL this poll goes to.
    uint64_t asked_ms = steady_ms();
    if (http_post_kept(context, &context->exchange_connection, EXCHANGE_PATH, "", nullptr,
                       &response, EXCHANGE_TIMEOUT_SECONDS, false)) {
        if (response.security_line[0] == '\0') {
            unsecured_poll(context, &response, steady_ms() - asked_ms);
            release_response_body(&response);
            return;
        }
        context->unsecured_poll_reported = false;
        context->unsecured_polls = 0;
        for (;;) {
            if (idle_without_card(context, &response)) {
                release_response_body(&response);
                return;
            }
            char *reply = handle_command(context, response.data, response.size);
            // The decoded PINs lie in the body: wipe it before anything else.
            release_response_body(&response);
            // A server that keeps the exchange going never lets a fresh poll
            // come: the waiting document keeps its schedule between requests.
            post_pending_token_info(context, true);
            const char *const lines[] = {response.ssp_id_line, response.security_line, nullptr};
            bool sent = http_post_kept(context, &context->exchange_connection, EXCHANGE_PATH,
                                       reply != nullptr ? reply : "", lines, &response,
                                       EXCHANGE_TIMEOUT_SECONDS, true);
            free(reply);
            if (!sent)
                break;
        }
    }
    // What a failed request left behind is wiped now too.
    release_response_body(&response);
    // BaseURL changed within the exchange: its lines belong to the old server
    // and its reply is dropped; the new server gets a fresh poll at once.
    if (response.base_changed)
        return;
    // The transport has reported the cause, itself limited; this consequence
    // is written once per outage.
    if (limit_failure(&context->events, LINK_EXCHANGE, MSG_COMMAND_FETCH_FAILED, FIRST_ONLY))
        report_event(MSG_COMMAND_FETCH_FAILED);
    token_info_due_now(context);
    context->pause(PAUSE_AFTER_FAILURE_MS);
}

uint32_t command_exchange_thread(void *context)
{
    for (;;)
        command_exchange_pass(static_cast<link_context *>(context));
}
