// The token monitor thread: after every slot event, list the VAV cards, publish
// TokenList and tell the server which cards are present.
#include "encoding/token_json.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "link/http.h"
#include "link/link_internal.h"
#include "link/threads.h"
#include "platform/alloc.h"
#include "token/cryptoki_binding.h"
#include "token/cryptoki_errors.h"
#include "token/enumeration.h"

#include <chrono>
#include <cstdio>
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

// Whether the server already holds this document (caller holds post_lock).
static bool already_accepted(link_context *context, const char *document)
{
    std::lock_guard<std::mutex> hold(context->token_posts.lock);
    return context->token_posts.accepted != nullptr &&
           strcmp(context->token_posts.accepted, document) == 0;
}

// Keeps a copy of the document the server has just taken (caller holds
// post_lock). Without memory for it the next document goes out even when it
// is the same, as it did before the copy was kept.
static void note_accepted(link_context *context, const char *document)
{
    size_t length = strlen(document);
    char *copy = static_cast<char *>(vav_malloc(length + 1));
    if (copy != nullptr)
        memcpy(copy, document, length + 1);
    char *old = nullptr;
    {
        std::lock_guard<std::mutex> hold(context->token_posts.lock);
        old = context->token_posts.accepted;
        context->token_posts.accepted = copy;
    }
    free(old);
}

// A document to the server, unless the server already holds the same one (a
// middleware may report several events for one change). Caller holds post_lock.
static bool post_document(link_context *context, const char *document, uint32_t timeout_seconds)
{
    if (already_accepted(context, document))
        return true;
    if (!http_post_kept(context, &context->token_posts.connection, TOKEN_INFO_PATH, document,
                        nullptr, nullptr, timeout_seconds, false))
        return false;
    note_accepted(context, document);
    status_cards_posted(&context->status, token_list_json_count(document));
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
    return post_document(context, document, timeout_seconds);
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
    if (post_document(context, document, TOKEN_INFO_TIMEOUT_SECONDS)) {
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
    if (!http_post_kept(context, &context->token_posts.connection, TOKEN_INFO_PATH, "[]", nullptr,
                        nullptr, timeout_seconds, false))
        return false;
    // The stopped record then tells of no cards, as the server's list does.
    status_cards_posted(&context->status, 0);
    return true;
}

bool publish_and_post_tokens(link_context *context, TokenRecord *records, uint32_t count)
{
    if (!publish_token_list(context, records, count)) {
        free_token_records(records, count);
        return false;
    }
    char *document = build_token_list_json(records, count);
    free_token_records(records, count);
    if (document == nullptr)
        return false;
    post_token_info(context, document);
    return true;
}

void report_slot_failures(const TokenRecord *records, uint32_t count)
{
    for (uint32_t i = 0; i < count; i++) {
        const TokenRecord &record = records[i];
        if (!(record.outcome == SLOT_UNREADABLE && record.failure.rv == CKR_TOKEN_NOT_RECOGNIZED))
            report_cryptoki_warning(record.failure.call, record.failure.rv);
        report_cryptoki_warning(record.close_failure.call, record.close_failure.rv);
    }
}

bool get_token_list(const cryptoki_module *cards, CK_BBOOL token_present, TokenRecord **records,
                    uint32_t *count)
{
    cryptoki_failure failed = {nullptr, CKR_OK};
    CK_RV rv = list_tokens(cards, token_present, records, count, &failed);
    if (!report_cryptoki_error(failed.call, rv))
        return false;
    report_slot_failures(*records, *count);
    *count = keep_listed_tokens(*records, *count);
    return true;
}

// An outage of the card service: from the first failure of the library (its
// daemon restarting, the Smart Card service stopped) to the first enumeration
// that works again.
constexpr uint32_t OUTAGE_FIRST_PAUSE_MS = 1000;
constexpr uint32_t OUTAGE_LONGEST_PAUSE_MS = 60000;
struct card_outage {
    bool active;
    std::chrono::steady_clock::time_point began;
    uint32_t next_pause_ms; // before the next attempt to start the library
};

static bool stopping(link_context *context)
{
    return context->stop_event != nullptr && wait_one(context->stop_event, 0) == 0;
}

// The pause before the next attempt, growing with each; it ends early at a
// stop. Returns false when the service stops.
static bool outage_pause(link_context *context, card_outage *outage)
{
    uint32_t ms = outage->next_pause_ms;
    outage->next_pause_ms = ms >= OUTAGE_LONGEST_PAUSE_MS / 2 ? OUTAGE_LONGEST_PAUSE_MS : ms * 2;
    if (context->stop_event == nullptr) {
        context->pause(ms);
        return true;
    }
    return wait_one(context->stop_event, ms) == WAIT_RESULT_TIMEOUT;
}

// The library failed (call returned rv): no card can be used until it is back.
// Commands find no card from now on; the library is finalized so that the
// next attempt starts it afresh. Reported, and "[]" posted, once per outage.
static void card_service_lost(link_context *context, card_outage *outage, const char *call,
                              CK_RV rv)
{
    {
        std::lock_guard<std::mutex> hold(context->cryptoki_lock);
        context->cryptoki_down = true;
        publish_token_list(context, nullptr, 0); // cannot fail: no list to allocate
        stop_cryptoki(&context->cards);
    }
    if (outage->active)
        return;
    outage->active = true;
    outage->began = std::chrono::steady_clock::now();
    status_card_service(&context->status, true);
    report_strings(MSG_CARD_SERVICE_DOWN, {call, cryptoki_error_name(static_cast<uint32_t>(rv))});
    char *document = build_token_list_json(nullptr, 0);
    if (document != nullptr)
        post_token_info(context, document);
}

static void card_service_back(link_context *context, card_outage *outage)
{
    if (!outage->active)
        return;
    outage->active = false;
    status_card_service(&context->status, false);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - outage->began)
                       .count();
    char text[24];
    snprintf(text, sizeof text, "%lld", static_cast<long long>(seconds));
    report_strings(MSG_CARD_SERVICE_BACK, {text});
}

static CK_RV start_library(link_context *context)
{
    std::lock_guard<std::mutex> hold(context->cryptoki_lock);
    CK_RV rv = start_cryptoki(&context->cards);
    if (rv == CKR_OK)
        context->cryptoki_down = false;
    return rv;
}

uint32_t token_monitor_thread(void *arg)
{
    link_context *context = static_cast<link_context *>(arg);
    card_outage outage = {false, {}, OUTAGE_FIRST_PAUSE_MS};
    bool started = false;
    while (!stopping(context)) {
        const char *call = "C_Initialize()";
        CK_RV rv = CKR_OK;
        if (!started) {
            rv = start_library(context);
            started = rv == CKR_OK;
        }
        if (started) {
            TokenRecord *records = nullptr;
            uint32_t count = 0;
            cryptoki_failure failed = {nullptr, CKR_OK};
            rv = list_tokens(&context->cards, CK_TRUE, &records, &count, &failed);
            call = failed.call;
            if (rv == CKR_OK) {
                // Scan, then report: the slots' failures in slot order, and
                // only the cards the service offers go on.
                report_slot_failures(records, count);
                count = keep_listed_tokens(records, count);
                if (!publish_and_post_tokens(context, records, count))
                    return 0;
                card_service_back(context, &outage);
                // Every slot event leads to a full new enumeration; which slot
                // changed does not matter.
                CK_SLOT_ID slot = 0;
                call = "C_WaitForSlotEvent()";
                rv = await_slot_event(&context->cards, &slot);
                if (rv == CKR_OK) {
                    outage.next_pause_ms = OUTAGE_FIRST_PAUSE_MS;
                    continue;
                }
                // A library that cannot wait for events at all will not learn to.
                if (rv == CKR_FUNCTION_NOT_SUPPORTED) {
                    report_cryptoki_error(call, rv);
                    report_event(MSG_SLOT_EVENT_WAIT_FAILED);
                    return 0;
                }
            }
        }
        card_service_lost(context, &outage, call, rv);
        started = false;
        if (!outage_pause(context, &outage))
            break;
    }
    return 0;
}
