// What the two link threads share: one record, made by the Coordinator before
// either thread starts and passed to both as their thread argument. Tests make
// their own.
#pragma once
#include "config/settings.h"
#include "link/event_limiter.h"
#include "link/token_list.h"
#include "platform/sync.h"

struct tls_sessions;

#include <cstddef>
#include <cstdint>
#include <mutex>

// The token information posts. They go out one at a time (post_lock is held
// for the length of one request), so that no document can overtake a newer one
// on its way to the server; the generation tells which document is the newest.
// A document whose attempts all failed waits here until a later post of it
// works or a newer document replaces it.
constexpr uint32_t PENDING_RETRY_MS = 60000;
struct token_post_state {
    std::mutex post_lock;
    std::mutex lock;         // guards the fields below; never held during a request
    uint64_t generation = 0; // of the newest document
    char *pending = nullptr; // malloc'ed, owned here; null when nothing waits
    uint64_t pending_generation = 0;
    bool closed = false; // the final "[]" is on its way: nothing goes after it
    // A copy of the last document the server took (malloc'ed, owned here; null
    // when none): the same document is not posted again.
    char *accepted = nullptr;
    uint32_t retry_ms = PENDING_RETRY_MS; // the slow retry while no card is present
};

struct link_context {
    settings *config;      // BaseURL and ProxyURL, read again before every request
    char ca_path[16384];   // the "ca" directory beside the executable
    char uuid_header[128]; // "X-UUID: " and the client identity
    // TLS sessions that every request may resume; null makes every handshake a
    // full one. Made after link_global_init, never freed while a thread runs.
    tls_sessions *sessions;

    // The present cards: written only by the token monitor, read by the
    // command exchange, both under token_list_lock.
    TokenList token_list;
    std::mutex token_list_lock;
    // Manual-reset; set under the lock at every publication of a non-empty list.
    os_handle *token_list_event;

    // The card library across an outage of the card service: the exchange
    // thread holds cryptoki_lock for each card command (look-up and
    // operation), the token monitor while it finalizes and initialises the
    // library. cryptoki_down (under the lock) keeps commands away from a
    // library that is not initialised.
    std::mutex cryptoki_lock;
    bool cryptoki_down;
    // The service's stop event (null in tests, where pause serves): the token
    // monitor's pauses between attempts to reach the card service end at a stop.
    os_handle *stop_event;

    // Every pause of the link goes through this (sleep_ms in the service), so
    // that tests can record the schedule instead of waiting.
    void (*pause)(uint32_t ms);
    // Every failure that the link reports passes this limiter first.
    event_limiter events;
    // The token information documents on their way to the server.
    token_post_state token_posts;

    // Set by the exchange thread once it has reported a poll answer without an
    // "X-SECURITY" line; cleared when a poll brings one.
    bool unsecured_poll_reported;

    // Optional: sees each wiped response body (size + 1 bytes) just before it
    // goes back to the heap.
    void (*body_wiped)(const char *data, size_t size);
};
