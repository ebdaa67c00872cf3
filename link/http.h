// Every exchange with the server: one HTTPS POST with libcurl, on a connection
// kept for its kind of request (link/connection.h) or on one of its own.
#pragma once
#include <cstddef>
#include <cstdint>

struct link_context;
struct kept_connection;

struct HttpResponse {
    char *data;      // body received so far, zero-terminated; null until a byte arrives
    size_t size;     // body bytes, without the zero byte
    size_t capacity; // bytes of the block data points to (0 while data is null)
    // The last "X-SSP-ID" / "X-SECURITY" line of the server's answer, trailing
    // white space trimmed; a line holding a control byte is not taken.
    char ssp_id_line[128];
    char security_line[128];
    // Set by http_post from its context: sees the body when it is wiped.
    void (*body_wiped)(const char *data, size_t size);
    // The BaseURL the request went to. Empty: http_post writes the one it
    // used. Not empty: the request goes only there; when BaseURL now reads
    // otherwise nothing is sent or reported, base_changed is set and the
    // result is false (an exchange never follows a changed BaseURL).
    char base_url[1024];
    bool base_changed;
};

// libcurl's global set-up, once per process, before any request; returns false
// after reporting 0xCF000108. It gives libcurl memory functions that wipe every
// block it frees (link/curl_memory.h). There is no clean-up: the worker threads
// may be inside requests until the process ends, which frees it all.
bool link_global_init(void);

// The largest body taken; a longer one fails the request (0xCF010147). No real
// command comes near it.
constexpr size_t HTTP_BODY_LIMIT = 16u << 20;

// POSTs body to the base URL followed by path. extra_lines is null or a
// null-terminated list of header lines. Returns true only for status 200; every
// failure has been reported. The caller owns response and frees response->data.
// With a null response the body is dropped, and for a status other than 200 its
// start (256 bytes, control bytes as '?') goes into 0xCF01012D; a body that the
// caller takes never reaches the log ("---"), as it may hold a PIN.
// Any thread may call; the request makes and closes a connection of its own.
bool http_post(link_context *context, const char *path, const char *body,
               const char *const *extra_lines, HttpResponse *response, uint32_t timeout_seconds);

// As http_post, on the connection that kept holds (the caller's alone for the
// length of the call): reused when its settings still hold and it is still
// open, replaced otherwise, dropped after a failure. answers_command: the body
// or the lines answer a command, so libcurl may not send the request a second
// time on a fresh connection (link/connection.h); the request fails instead.
bool http_post_kept(link_context *context, kept_connection *kept, const char *path,
                    const char *body, const char *const *extra_lines, HttpResponse *response,
                    uint32_t timeout_seconds, bool answers_command);
