// A libcurl handle kept from one request to the next, and with it its one
// connection to the server: a command's reply and the poll after it travel on
// the connection that brought the command. One per kind of request: the
// exchange thread's (link_context::exchange_connection, that thread only) and
// the token information posts' (token_post_state::connection, under post_lock).
//
// The connection lives only while its settings hold: another TLS session
// generation (BaseURL or CA folder changed, link/tls_sessions.h) or another
// ProxyURL drops the handle, and the next request opens a fresh connection
// verified under the new trust. A failed request drops it too.
//
// libcurl repeats a request by itself: when a request on a reused connection
// gets no byte of an answer (the connection failed on sending, or ended before
// the status line), it sends it again on a fresh connection, up to 5 times
// (Curl_retry_request, lib/transfer.c in 7.88). The server may have read and
// acted on the first copy: it closes without answering after it has taken the
// request as well as before. So a request that answers a command is never
// repeated (the new connection for a second attempt is refused before it
// connects, and the pre-request callback refuses any second attempt: the
// request fails; the reply is then lost, never doubled), and it goes out on a
// kept connection only after the check below has found it open.
#pragma once
#include <cstdint>
#include "config/settings.h"

#include <curl/curl.h>

struct link_context;
struct tls_generation;

struct kept_connection {
    CURL *curl = nullptr;               // null: none kept
    tls_generation *sessions = nullptr; // the generation curl is attached to (one use)
    char proxy[SETTING_TEXT_SIZE] = {}; // the ProxyURL value it was made under
    uint32_t answers = 0;               // answers on its present connection
};

// The handle for one request to base_url through proxy (a ProxyURL value):
// the kept one, emptied of the previous request's options, when its settings
// hold and its connection (if it has one) is still open; else a fresh one. For
// a request that answers a command, a connection that has carried a single
// answer only is given a moment (CLOSE_GRACE_MS) to show a close that its
// server sends right after every answer. Returns null after reporting
// 0xC0FF0126.
CURL *connection_begin(link_context *context, kept_connection *kept, const char *base_url,
                       const char *proxy, bool answers_command);

// After the request: keeps the connection when ok, drops the handle otherwise.
// Clears the request's options either way (they point into the caller's frame).
void connection_end(link_context *context, kept_connection *kept, bool ok);

// Closes the connection and frees the handle; any thread that owns kept.
void connection_drop(link_context *context, kept_connection *kept);

// The two guards of a request that must not be repeated; userdata of both
// points to one int counting the attempts (0 before the request).
// CURLOPT_PREREQFUNCTION: lets the first attempt go out, refuses any other.
int refuse_second_attempt(void *attempts, char *, char *, int, int);
// CURLOPT_SOCKOPTFUNCTION: once an attempt has gone out, refuses the socket of
// a new connection before it connects, so that a repeat does not even reach
// the server with a handshake.
int refuse_socket_after_sending(void *attempts, curl_socket_t, curlsocktype);

// Long enough for a busy server's close, which may trail its answer by a few
// milliseconds; paid once per kept connection.
constexpr uint32_t CLOSE_GRACE_MS = 20;
