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

#include <cstdlib>
#include <cstring>

constexpr uint32_t EXCHANGE_TIMEOUT_SECONDS = 305;
constexpr uint32_t PAUSE_AFTER_FAILURE_MS = 3000;
static const char EXCHANGE_PATH[] = "/vav/v1/exchange";

// While no card is present, a document that waits is posted again every
// token_posts.retry_ms: the server may be back although nothing polls it.
static void wait_for_card(link_context *context)
{
    std::unique_lock<std::mutex> hold(context->token_list_lock);
    while (context->token_list.entries == nullptr) {
        hold.unlock();
        uint32_t limit =
            token_info_pending(context) ? context->token_posts.retry_ms : WAIT_NO_LIMIT;
        if (wait_one(context->token_list_event, limit) == WAIT_RESULT_TIMEOUT)
            post_pending_token_info(context);
        hold.lock();
        event_reset(context->token_list_event);
    }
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

    // Before every poll rather than after one: a poll that the server holds
    // would keep the document back for minutes once the server is back.
    post_pending_token_info(context);

    release_response_body(&response);
    response.ssp_id_line[0] = '\0';
    response.security_line[0] = '\0';
    if (http_post(context, EXCHANGE_PATH, "", nullptr, &response, EXCHANGE_TIMEOUT_SECONDS)) {
        if (response.security_line[0] == '\0') {
            // Not an exchange: whatever the body holds is not carried out. A
            // server that answers so (a wrong BaseURL) is asked again only
            // after the pause, and named once until an exchange works.
            release_response_body(&response);
            if (!context->unsecured_poll_reported) {
                context->unsecured_poll_reported = true;
                report_event(MSG_POLL_WITHOUT_SECURITY_LINE);
            }
            context->pause(PAUSE_AFTER_FAILURE_MS);
            return;
        }
        context->unsecured_poll_reported = false;
        for (;;) {
            if (idle_without_card(context, &response)) {
                release_response_body(&response);
                return;
            }
            char *reply = handle_command(context, response.data, response.size);
            // The decoded PINs lie in the body: wipe it before anything else.
            release_response_body(&response);
            const char *const lines[] = {response.ssp_id_line, response.security_line, nullptr};
            bool sent = http_post(context, EXCHANGE_PATH, reply != nullptr ? reply : "", lines,
                                  &response, EXCHANGE_TIMEOUT_SECONDS);
            free(reply);
            if (!sent)
                break;
        }
    }
    // What a failed request left behind is wiped now too.
    release_response_body(&response);
    // The transport has reported the cause, itself limited; this consequence
    // is written once per outage.
    if (limit_failure(&context->events, MSG_COMMAND_FETCH_FAILED, FIRST_ONLY))
        report_event(MSG_COMMAND_FETCH_FAILED);
    context->pause(PAUSE_AFTER_FAILURE_MS);
}

uint32_t command_exchange_thread(void *context)
{
    for (;;)
        command_exchange_pass(static_cast<link_context *>(context));
}
