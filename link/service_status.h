// The running service's status record: what the link's threads learn (a
// request that worked or failed, the cards last posted, the card service lost
// or back) kept in a small struct in the link context, and written out where
// administrators read it (platform/status_record.h) by one writer, the
// Coordinator's main thread, when it has changed: never more than once a
// second, and once a minute all the same, so that a record older than a few
// minutes tells of a service that no longer runs. Linux: the writer also gives
// systemd the short form ("Running; 1 card; last contact 12:03:05 UTC").
//
// The notes take the lock for a few stores and set the writer's event; they
// never wait for the writing. Any thread may call them. Times are seconds of
// the wall clock (UTC), 0 for never. Nothing here is allocated; the event
// belongs to the Coordinator, which makes it before the threads start.
#pragma once
#include "link/event_limiter.h"
#include "platform/sync.h"

#include <cstddef>
#include <cstdint>
#include <mutex>

constexpr uint64_t STATUS_WRITE_GAP_MS = 1000;    // at most one write a second
constexpr uint64_t STATUS_REWRITE_MS = 60 * 1000; // the record's heartbeat
constexpr int64_t STATUS_STALE_SECONDS = 3 * 60;  // older: the service is not running
constexpr size_t STATUS_TEXT_SIZE = 1024;

// The two request kinds a server outage is kept for (LINK_EXCHANGE, LINK_TOKEN_INFO).
constexpr int STATUS_SERVER_KINDS = 2;

struct status_facts {
    int64_t started;
    int64_t last_contact;                          // the last request that worked
    link_request last_request;                     // and its kind
    int32_t cards;                                 // in the last list the server took; -1: none yet
    int64_t server_out_since[STATUS_SERVER_KINDS]; // per kind: failing since (0: works)
    int64_t card_service_out_since;
    bool stopped;    // the service has stopped (a clean end)
    int64_t written; // when the record was written (set by the writer)
};

struct service_status {
    std::mutex lock; // guards facts and changes
    status_facts facts = {0, 0, LINK_EXCHANGE, -1, {0, 0}, 0, false, 0};
    uint64_t changes = 0;         // counts every change of facts
    os_handle *changed = nullptr; // auto-reset, set at every change; null: nobody waits
    // The writer's own (its thread only).
    uint64_t written_changes = 0;
    uint64_t written_ms = 0;   // steady clock of the last write; 0 none yet
    bool failure_told = false; // a failed write is told once until one works
    // Seconds of the wall clock; null means the system's (tests set their own).
    int64_t (*now)(void) = nullptr;
};

// The notes of the link's threads.
void status_started(service_status *status);
void status_request_done(service_status *status, link_request request, bool worked);
void status_cards_posted(service_status *status, uint32_t count);
void status_card_service(service_status *status, bool down);

// The writer (one thread): writes the record when it has changed and the last
// write is at least STATUS_WRITE_GAP_MS old, or when the last write is
// STATUS_REWRITE_MS old; a failure is reported once (0x8F000164). now_ms is a
// steady clock. Returns how many milliseconds the writer may wait before it
// is due again, unless the event wakes it first.
uint32_t status_write_due(service_status *status, uint64_t now_ms);
// The last record of a clean stop ("state=stopped"), whatever the pace.
void status_write_stopped(service_status *status);

// The record's text ("name=value" lines; times as 2026-12-13T12:03:05Z; the
// server outages as "outage_exchange" and "outage_token_info"; "-" for
// never) and the short line for the service manager.
void status_format(const status_facts *facts, char *text, size_t cap);
void status_short_line(const status_facts *facts, char *line, size_t cap);
// Reads a record's text back; false when it is not one (fields it does not
// know are skipped, so that an older reader can read a newer record).
bool status_parse(const char *text, status_facts *facts);
// The record as the running service last wrote it, through the platform.
// Returns 0, OS_ERROR_NOT_FOUND when there is none, the OS error code, or
// OS_ERROR_INVALID_DATA when it cannot be read as a record.
uint32_t status_read(status_facts *facts);

// "2026-12-13T12:03:05Z" for seconds since 1970 (UTC), and back (false when
// text is not such a time).
void status_time_text(int64_t seconds, char *text, size_t cap);
bool status_time_parse(const char *text, int64_t *seconds);
