#include "link/connection.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "link/link_context.h"
#include "link/tls_sessions.h"
#include "platform/socket_check.h"

#include <cstring>

void connection_drop(link_context *context, kept_connection *kept)
{
    if (kept->curl != nullptr)
        curl_easy_cleanup(kept->curl);
    // After the clean-up: the handle no longer uses the generation's share.
    tls_sessions_release(context->sessions, kept->sessions);
    kept->curl = nullptr;
    kept->sessions = nullptr;
    kept->answers = 0;
}

// Whether the kept handle's connection may carry the next request. Nothing is
// outstanding on it, so anything readable is the server's (or a proxy's) end of
// it: a close, a reset or bytes it should not have sent, a TLS close alert
// among them, which libcurl's own check would take for a live connection.
static bool still_open(kept_connection *kept, bool answers_command)
{
    curl_socket_t socket = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(kept->curl, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK)
        return false;
    // libcurl closed it itself (the server said "Connection: close"): the
    // handle makes a new one.
    if (socket == CURL_SOCKET_BAD)
        return true;
    // A server that closes after every answer sends its close right behind the
    // answer: until the connection has carried a second answer, a reply waits
    // that long for it rather than meet a closed connection that must not be
    // tried again.
    uint32_t wait_ms = answers_command && kept->answers < 2 ? CLOSE_GRACE_MS : 0;
    return !socket_has_input(static_cast<uint64_t>(socket), wait_ms);
}

CURL *connection_begin(link_context *context, kept_connection *kept, const char *base_url,
                       const char *proxy, bool answers_command)
{
    tls_generation *generation = tls_sessions_take(context->sessions, base_url, context->ca_path);
    if (kept->curl != nullptr) {
        bool same = generation != nullptr && generation == kept->sessions &&
                    strncmp(kept->proxy, proxy, sizeof kept->proxy) == 0;
        if (same && still_open(kept, answers_command)) {
            // One use of the generation is the handle's already; its options
            // were cleared by connection_end.
            tls_sessions_release(context->sessions, generation);
            return kept->curl;
        }
        connection_drop(context, kept);
    }
    kept->curl = curl_easy_init();
    if (kept->curl == nullptr) {
        tls_sessions_release(context->sessions, generation);
        report_event(MSG_OUT_OF_MEMORY);
        return nullptr;
    }
    // Without a generation (no session cache) nothing tells a changed CA
    // folder: such a handle is dropped after its request.
    if (generation != nullptr &&
        curl_easy_setopt(kept->curl, CURLOPT_SHARE, tls_generation_share(generation)) != CURLE_OK) {
        tls_sessions_release(context->sessions, generation);
        generation = nullptr;
    }
    kept->sessions = generation;
    strncpy(kept->proxy, proxy, sizeof kept->proxy - 1);
    kept->proxy[sizeof kept->proxy - 1] = '\0';
    kept->answers = 0;
    return kept->curl;
}

void connection_end(link_context *context, kept_connection *kept, bool ok)
{
    if (kept->curl == nullptr)
        return;
    long connects = 0;
    if (!ok || kept->sessions == nullptr ||
        curl_easy_getinfo(kept->curl, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK) {
        connection_drop(context, kept);
        return;
    }
    kept->answers = connects > 0 ? 1 : kept->answers + 1;
    // The options point into the finished request's frame (its error buffer,
    // its body, its response record): none may outlive it.
    curl_easy_reset(kept->curl);
}

int refuse_second_attempt(void *attempts, char *, char *, int, int)
{
    int *count = static_cast<int *>(attempts);
    return ++*count == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

int refuse_socket_after_sending(void *attempts, curl_socket_t, curlsocktype)
{
    return *static_cast<int *>(attempts) == 0 ? CURL_SOCKOPT_OK : CURL_SOCKOPT_ERROR;
}
