// Keeps an outage of the server from flooding the event log. The server link
// asks here before it reports a failure: the first failure of a kind (an event
// identifier) since the link last worked is reported in full; its repeats are
// counted, and the first repeat that comes 10 minutes or more after the kind was
// last written writes one summary event (0x8F010145) with the count instead.
// When a request works again, one event (0x4F010146) says so if anything was
// reported, and every kind starts afresh. Any thread may call; the limiter has
// its own lock and reports outside it.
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

struct event_limiter {
    std::mutex lock;
    // Milliseconds of a steady clock; null means the system's. Tests put their
    // own clock here before the first call.
    uint64_t (*now_ms)(void) = nullptr;
    limited_kind kinds[LIMITED_KINDS] = {};
    bool outage = false;           // a failure has been seen since the link last worked
    uint64_t first_failure_ms = 0; // of the current outage
};

enum repeat_rule {
    SUMMARISE_REPEATS, // repeats summed up every 10 minutes
    FIRST_ONLY,        // a consequence of another failure that the link sums up
};

// True when the caller reports message_id in full now; false when the repeat
// has been counted (and, when due, summed up by the limiter itself).
bool limit_failure(event_limiter *limiter, uint32_t message_id, repeat_rule rule);
// A request of the link has worked: reports 0x4F010146 after an outage and
// forgets every kind.
void limit_success(event_limiter *limiter);
// Forgets every kind without reporting (for tests).
void limit_reset(event_limiter *limiter);
