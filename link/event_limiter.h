// Keeps an outage of the server from flooding the event log. The server link
// asks here before it reports a failure: the first failure of a kind (an event
// identifier) since the link last worked is reported in full; its repeats are
// counted, and the first repeat that comes 10 minutes or more after the kind was
// last written writes one summary event (0x8F010145) with the count instead.
// The outage is kept per request kind: a token_info post that works does not
// end the exchange's outage, nor the other way round, since one path of the
// server can fail while the other works. When no kind is out any more, one
// event (0x4F010146) says so, and every failure starts afresh. Any thread may
// call; the limiter has its own lock and reports outside it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr uint64_t REPEAT_SUMMARY_INTERVAL_MS = 10 * 60 * 1000;
// More kinds than the link reports; one beyond them is reported in full.
constexpr size_t LIMITED_KINDS = 16;

struct limited_kind {
    uint32_t message_id;  // 0: the slot is free
    uint64_t written_ms;  // when it was last written, in full or summed up
    uint32_t not_written; // repeats since then
};

// What failed: a request of one of the two kinds, or the set-up of a request
// (a fault of the service itself, ended by any request that works).
enum link_request { LINK_EXCHANGE, LINK_TOKEN_INFO, LINK_SETUP, LINK_REQUEST_KINDS };

struct event_limiter {
    std::mutex lock;
    // Milliseconds of a steady clock; null means the system's. Tests put their
    // own clock here before the first call.
    uint64_t (*now_ms)(void) = nullptr;
    limited_kind kinds[LIMITED_KINDS] = {};
    bool outage[LINK_REQUEST_KINDS] = {}; // that kind has failed since it last worked
    uint64_t first_failure_ms = 0;        // of the current outage of any kind
};

enum repeat_rule {
    SUMMARISE_REPEATS, // repeats summed up every 10 minutes
    FIRST_ONLY,        // a consequence of another failure that the link sums up
};

// True when the caller reports message_id in full now; false when the repeat
// has been counted (and, when due, summed up by the limiter itself).
// request: the kind whose outage this failure belongs to.
bool limit_failure(event_limiter *limiter, link_request request, uint32_t message_id,
                   repeat_rule rule);
// A request of that kind has worked: ends its outage (and a set-up failure's);
// when no kind is out any more, reports 0x4F010146 and forgets every failure.
void limit_success(event_limiter *limiter, link_request request);
// The limiter's clock, which the link's other schedules share.
uint64_t link_now_ms(event_limiter *limiter);
// Forgets every kind without reporting (for tests).
void limit_reset(event_limiter *limiter);
