// What the two link threads share: one record, made by the Coordinator before
// either thread starts and passed to both as their thread argument. Tests make
// their own.
#pragma once
#include "config/settings.h"
#include "link/connection.h"
#include "link/event_limiter.h"
#include "link/service_status.h"
#include "link/token_list.h"
#include "platform/sync.h"
#include "token/cryptoki_binding.h"

struct tls_sessions;

#include <cstddef>
#include <cstdint>
#include <mutex>

// The token information posts. They go out one at a time (post_lock is held
// for the length of one request), so that no document can overtake a newer one
// on its way to the server; the generation tells which document is the newest.
// A document whose attempts all failed waits here until a later post of it
// works or a newer document replaces it. It is posted again on a schedule of
// its own (every retry_ms), whether the exchange is idle, busy or waiting for a
// card, and at once before the first poll after a failed exchange request.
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
    uint32_t retry_ms = PENDING_RETRY_MS; // how often a waiting document is posted again
    uint64_t retry_at_ms = 0;             // when it is due next (link_now_ms)
    kept_connection connection;           // every post's, under post_lock
};

// The proxy of a script's answer (PAC or WPAD) that was reached last, tried
// first by the next request, for the ProxyURL value it came under; a changed
// ProxyURL starts afresh. Any request thread, under lock.
struct proxy_memory {
    std::mutex lock;
    char proxy_url[SETTING_TEXT_SIZE] = {};
    char worked[256] = {}; // "host:port", "DIRECT", or empty
    // The "pac:" value has been named once: unused here, or naming no script.
    bool refusal_told = false;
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

    // The card library, bound by the Coordinator before the token monitor
    // starts and only read afterwards, by both threads; never unloaded. Across
    // an outage of the card service: the exchange
    // thread holds cryptoki_lock for each card command (look-up and
    // operation), the token monitor while it finalizes and initialises the
    // library. cryptoki_down (under the lock) keeps commands away from a
    // library that is not initialised.
    cryptoki_module cards;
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
    // What the status record tells: noted by the threads that learn it,
    // written out by the Coordinator's main thread (link/service_status.h).
    service_status status;

    // The exchange thread's connection: a command's reply and the poll after it
    // go out on the connection that brought the command.
    kept_connection exchange_connection;

    // The exchange thread's guard against a server that answers polls at once
    // without an "X-SECURITY" line (a wrong BaseURL): set once it has named
    // such an answer, cleared when a poll brings the line; and the count of
    // such answers in a row, which lengthens the pause after each.
    bool unsecured_poll_reported;
    uint32_t unsecured_polls;

    // The proxy reached last through a script's answer.
    proxy_memory proxies;

    // Optional: sees each wiped response body (size + 1 bytes) just before it
    // goes back to the heap.
    void (*body_wiped)(const char *data, size_t size);
};
