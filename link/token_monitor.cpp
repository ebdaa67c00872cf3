// The token monitor thread: after every slot event, list the VAV cards, publish
// TokenList and tell the server which cards are present.
#include "encoding/token_json.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "link/threads.h"
#include "platform/alloc.h"
#include "token/enumeration.h"

#include <cstdlib>
#include <cstring>

constexpr uint32_t TOKEN_INFO_TIMEOUT_SECONDS = 15;
constexpr int POST_ATTEMPTS = 5;

void card_number_from_label(const CK_UTF8CHAR label[32], char card_number[33])
{
    size_t start = 0;
    while (start < 32 && (label[start] < '0' || label[start] > '9'))
        ++start;
    while (start < 32 && label[start] == '0')
        ++start;
    size_t end = 32;
    while (end > start && label[end - 1] == ' ')
        --end;
    memcpy(card_number, label + start, end - start);
    card_number[end - start] = '\0';
}

bool publish_token_list(link_context *context, const TokenRecord *records, uint32_t count)
{
    TokenEntry *entries = nullptr;
    if (count > 0) {
        entries = static_cast<TokenEntry *>(vav_malloc(sizeof(TokenEntry) * count));
        if (entries == nullptr) {
            report_event(MSG_OUT_OF_MEMORY);
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) {
            card_number_from_label(records[i].token.label, entries[i].card_number);
            entries[i].slot_id = records[i].slot_id;
        }
    }
    std::lock_guard<std::mutex> hold(context->token_list_lock);
    free(context->token_list.entries);
    context->token_list.entries = entries;
    context->token_list.count = count;
    // Set inside the lock, after the list is in place, so the exchange thread
    // cannot test the list and then miss the wake-up.
    if (count > 0)
        event_set(context->token_list_event);
    return true;
}

// One post of a document of the given generation, after any post in flight.
// Returns false without a request when a newer document or the final "[]" has
// come meanwhile (*superseded is then set).
static bool post_once(link_context *context, const char *document, uint64_t generation,
                      uint32_t timeout_seconds, bool *superseded)
{
    std::lock_guard<std::mutex> in_order(context->token_posts.post_lock);
    {
        std::lock_guard<std::mutex> hold(context->token_posts.lock);
        *superseded = context->token_posts.closed || context->token_posts.generation != generation;
    }
    if (*superseded)
        return false;
    return http_post_kept(context, &context->token_posts.connection, TOKEN_INFO_PATH, document,
                          nullptr, nullptr, timeout_seconds, false);
}

// Keeps the document for a later post unless a newer one has come; frees it
// otherwise. Returns true when it was kept.
static bool keep_pending(link_context *context, char *document, uint64_t generation)
{
    bool kept = false;
    {
        std::lock_guard<std::mutex> hold(context->token_posts.lock);
        if (!context->token_posts.closed && context->token_posts.generation == generation &&
            context->token_posts.pending == nullptr) {
            context->token_posts.pending = document;
            context->token_posts.pending_generation = generation;
            context->token_posts.retry_at_ms =
                link_now_ms(&context->events) + context->token_posts.retry_ms;
            document = nullptr;
            kept = true;
        }
    }
    free(document);
    return kept;
}

bool post_token_info(link_context *context, char *document)
{
    uint64_t generation = 0;
    char *replaced = nullptr;
    {
        // The newest document replaces any that still waits.
        std::lock_guard<std::mutex> hold(context->token_posts.lock);
        generation = ++context->token_posts.generation;
        replaced = context->token_posts.pending;
        context->token_posts.pending = nullptr;
    }
    free(replaced);
    for (int attempt = 1;; ++attempt) {
        bool superseded = false;
        if (post_once(context, document, generation, TOKEN_INFO_TIMEOUT_SECONDS, &superseded)) {
            free(document);
            return true;
        }
        if (superseded) {
            free(document);
            return false;
        }
        if (attempt == POST_ATTEMPTS) {
            if (limit_failure(&context->events, LINK_TOKEN_INFO, MSG_TOKEN_INFO_POST_GAVE_UP,
                              SUMMARISE_REPEATS))
                report_event(MSG_TOKEN_INFO_POST_GAVE_UP);
            break;
        }
        if (limit_failure(&context->events, LINK_TOKEN_INFO, MSG_TOKEN_INFO_POST_RETRY,
                          SUMMARISE_REPEATS))
            report_event(MSG_TOKEN_INFO_POST_RETRY);
        context->pause(5000u * static_cast<uint32_t>(attempt));
    }
    if (keep_pending(context, document, generation)) {
        // Wakes the exchange thread, which retries while no card is present.
        std::lock_guard<std::mutex> hold(context->token_list_lock);
        event_set(context->token_list_event);
    }
    return false;
}

bool post_pending_token_info(link_context *context, bool only_when_due)
{
    if (only_when_due && token_info_due_in_ms(context) != 0)
        return false;
    std::lock_guard<std::mutex> in_order(context->token_posts.post_lock);
    char *document = nullptr;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> hold(context->token_posts.lock);
        if (context->token_posts.closed)
            return false;
        document = context->token_posts.pending;
        generation = context->token_posts.pending_generation;
        context->token_posts.pending = nullptr;
    }
    if (document == nullptr)
        return false;
    // A newer document may come meanwhile; its post waits for post_lock, so it
    // reaches the server after this one.
    if (http_post_kept(context, &context->token_posts.connection, TOKEN_INFO_PATH, document,
                       nullptr, nullptr, TOKEN_INFO_TIMEOUT_SECONDS, false)) {
        free(document);
        return true;
    }
    keep_pending(context, document, generation);
    return false;
}

bool token_info_pending(link_context *context)
{
    std::lock_guard<std::mutex> hold(context->token_posts.lock);
    return context->token_posts.pending != nullptr;
}

uint32_t token_info_due_in_ms(link_context *context)
{
    uint64_t now = link_now_ms(&context->events);
    std::lock_guard<std::mutex> hold(context->token_posts.lock);
    if (context->token_posts.pending == nullptr)
        return WAIT_NO_LIMIT;
    if (context->token_posts.retry_at_ms <= now)
        return 0;
    uint64_t left = context->token_posts.retry_at_ms - now;
    return left < WAIT_NO_LIMIT ? static_cast<uint32_t>(left) : WAIT_NO_LIMIT - 1;
}

void token_info_due_now(link_context *context)
{
    std::lock_guard<std::mutex> hold(context->token_posts.lock);
    context->token_posts.retry_at_ms = 0;
}

bool post_final_token_info(link_context *context, uint32_t timeout_seconds)
{
    char *dropped = nullptr;
    {
        std::lock_guard<std::mutex> hold(context->token_posts.lock);
        context->token_posts.closed = true;
        ++context->token_posts.generation;
        dropped = context->token_posts.pending;
        context->token_posts.pending = nullptr;
    }
    free(dropped);
    std::lock_guard<std::mutex> in_order(context->token_posts.post_lock);
    return http_post_kept(context, &context->token_posts.connection, TOKEN_INFO_PATH, "[]",
                          nullptr, nullptr, timeout_seconds, false);
}

bool token_monitor_pass(link_context *context, bool *first_pass)
{
    TokenRecord *records = nullptr;
    uint32_t count = 0;
    char *document = nullptr;

    if (!get_token_list(CK_TRUE, &records, &count)) {
        report_event(*first_pass ? MSG_FIRST_ENUMERATION_FAILED : MSG_ENUMERATION_FAILED);
        return false;
    }
    if (!publish_token_list(context, records, count)) {
        free_token_records(records, count);
        return false;
    }
    document = build_token_list_json(records, count);
    free_token_records(records, count);
    if (document == nullptr)
        return false;
    post_token_info(context, document);
    *first_pass = false;
    return true;
}

uint32_t token_monitor_thread(void *context)
{
    bool first_pass = true;
    for (;;) {
        if (!token_monitor_pass(static_cast<link_context *>(context), &first_pass))
            return 0;
        // Every slot event leads to a full new enumeration; which slot changed
        // does not matter.
        CK_SLOT_ID slot = 0;
        if (!wait_for_slot_event(&slot)) {
            report_event(MSG_SLOT_EVENT_WAIT_FAILED);
            return 0;
        }
    }
}
