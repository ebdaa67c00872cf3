// The event limiter of the server link.
#include "link/event_limiter.h"
#include "events/message_ids.h"
#include "events/report.h"

#include <chrono>
#include <cstdio>

static uint64_t steady_ms(void)
{
    using namespace std::chrono;
    return static_cast<uint64_t>(
        duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

static uint64_t now_of(const event_limiter *limiter)
{
    return limiter->now_ms != nullptr ? limiter->now_ms() : steady_ms();
}

uint64_t link_now_ms(event_limiter *limiter)
{
    return now_of(limiter);
}

static bool any_outage(const event_limiter *limiter)
{
    for (bool out : limiter->outage)
        if (out)
            return true;
    return false;
}

bool limit_failure(event_limiter *limiter, link_request request, uint32_t message_id,
                   repeat_rule rule)
{
    uint32_t summed_up = 0;
    {
        std::lock_guard<std::mutex> hold(limiter->lock);
        uint64_t now = now_of(limiter);
        if (!any_outage(limiter))
            limiter->first_failure_ms = now;
        limiter->outage[request] = true;
        limited_kind *kind = nullptr;
        limited_kind *free_slot = nullptr;
        for (limited_kind &k : limiter->kinds) {
            if (k.message_id == message_id)
                kind = &k;
            else if (k.message_id == 0 && free_slot == nullptr)
                free_slot = &k;
        }
        if (kind == nullptr) {
            if (free_slot != nullptr)
                *free_slot = {message_id, now, 0};
            return true;
        }
        ++kind->not_written;
        if (rule == FIRST_ONLY || now - kind->written_ms < REPEAT_SUMMARY_INTERVAL_MS)
            return false;
        summed_up = kind->not_written;
        kind->not_written = 0;
        kind->written_ms = now;
    }
    char id_text[16];
    char count_text[16];
    snprintf(id_text, sizeof id_text, "0x%08lX", static_cast<unsigned long>(message_id));
    snprintf(count_text, sizeof count_text, "%lu", static_cast<unsigned long>(summed_up));
    report_strings(MSG_EVENT_REPEATED, {id_text, count_text});
    return false;
}

void limit_success(event_limiter *limiter, link_request request)
{
    uint64_t lasted_ms = 0;
    {
        std::lock_guard<std::mutex> hold(limiter->lock);
        if (!limiter->outage[request] && !limiter->outage[LINK_SETUP])
            return;
        limiter->outage[request] = false;
        limiter->outage[LINK_SETUP] = false;
        // The other kind still fails: its repeats stay counted, and the
        // failures that both share are not written again.
        if (any_outage(limiter))
            return;
        lasted_ms = now_of(limiter) - limiter->first_failure_ms;
        for (limited_kind &k : limiter->kinds)
            k = {};
    }
    char seconds[24];
    snprintf(seconds, sizeof seconds, "%llu", static_cast<unsigned long long>(lasted_ms / 1000));
    report_generic(MSG_SERVER_REACHABLE_AGAIN, seconds);
}

void limit_reset(event_limiter *limiter)
{
    std::lock_guard<std::mutex> hold(limiter->lock);
    for (bool &out : limiter->outage)
        out = false;
    for (limited_kind &k : limiter->kinds)
        k = {};
}
