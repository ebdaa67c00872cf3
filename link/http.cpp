// One HTTPS POST per call, on a kept easy handle (link/connection.h) or one of
// its own.
#include "link/http.h"
#include "config/settings.h"
#include "link/connection.h"
#include "events/message_ids.h"
#include "events/report.h"
#include "link/curl_memory.h"
#include "link/link_context.h"
#include "link/link_internal.h"
#include "link/proxy_choice.h"
#include "link/server_probe.h"
#include "link/settings_report.h"
#include "link/tls_sessions.h"
#include "link/tls_trust.h"
#include "platform/alloc.h"
#include "platform/machine_proxy.h"
#include "platform/os_error.h"
#include "platform/secure.h"
#include "platform/text.h"
#include "platform/tls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

bool link_global_init(void)
{
    CURLcode code = static_cast<CURLcode>(curl_global_init_wiping());
    if (code != CURLE_OK) {
        report_code_failure(MSG_CURL_INIT_FAILED, static_cast<uint32_t>(code),
                            curl_easy_strerror(code), nullptr);
        return false;
    }
    return true;
}

// libcurl's code and text, and the error buffer's detail when it holds one;
// a repeat within an outage only counts (link/event_limiter.h).
static void report_curl_failure(link_context *context, link_request request, uint32_t message_id,
                                CURLcode code, const char *errors)
{
    if (!limit_failure(&context->events, request, message_id, SUMMARISE_REPEATS))
        return;
    report_code_failure(message_id, static_cast<uint32_t>(code), curl_easy_strerror(code),
                        errors[0] != '\0' ? errors : "-");
}

// Wipes a body block of capacity bytes and gives it back.
static void wipe_and_free(const HttpResponse *response, char *data, size_t capacity)
{
    secure_zero(data, capacity);
    if (response->body_wiped != nullptr)
        response->body_wiped(data, capacity - 1);
    free(data);
}

void release_response_body(HttpResponse *response)
{
    if (response->data != nullptr)
        wipe_and_free(response, response->data, response->capacity);
    response->data = nullptr;
    response->size = 0;
    response->capacity = 0;
}

size_t collect_body(char *bytes, size_t size, size_t count, void *record)
{
    size_t n = size * count;
    HttpResponse *response = static_cast<HttpResponse *>(record);
    if (response == nullptr)
        return n;
    if (n > HTTP_BODY_LIMIT - response->size) {
        release_response_body(response);
        report_event(MSG_RESPONSE_TOO_LARGE);
        return 0;
    }
    size_t needed = response->size + n + 1;
    if (needed > response->capacity) {
        // Doubling keeps the copying linear. A fresh block rather than realloc:
        // the old one may hold a PIN and must be wiped before the heap gets it back.
        size_t capacity = response->capacity < 4096 ? 4096 : response->capacity;
        while (capacity < needed)
            capacity *= 2;
        if (capacity > HTTP_BODY_LIMIT + 1)
            capacity = HTTP_BODY_LIMIT + 1;
        char *grown = static_cast<char *>(vav_malloc(capacity));
        if (grown == nullptr) {
            release_response_body(response);
            report_event(MSG_OUT_OF_MEMORY);
            return 0;
        }
        if (response->data != nullptr) {
            memcpy(grown, response->data, response->size);
            wipe_and_free(response, response->data, response->capacity);
        }
        response->data = grown;
        response->capacity = capacity;
    }
    memcpy(response->data + response->size, bytes, n);
    response->size += n;
    response->data[response->size] = '\0';
    // bytes lie in the handle's receive buffer (HTTP/1.1 without content
    // encoding hands the body on from there). libcurl 7.88 frees that buffer
    // at the end of each transfer, wiped by curl_memory; later versions keep it
    // with the handle, which is kept here: the command and its PINs must not
    // wait there for the next request.
    secure_zero(bytes, n);
    return n;
}

// The start of an error page, for the log; taken only when the caller does not
// take the body itself.
constexpr size_t PAGE_START_SIZE = 256;
struct page_start {
    char text[PAGE_START_SIZE + 1];
    size_t size;
};

static size_t keep_page_start(char *bytes, size_t size, size_t count, void *record)
{
    size_t n = size * count;
    page_start *page = static_cast<page_start *>(record);
    size_t room = PAGE_START_SIZE - page->size;
    size_t take = n < room ? n : room;
    memcpy(page->text + page->size, bytes, take);
    page->size += take;
    page->text[page->size] = '\0';
    return n;
}

// Makes the page start one safe line for the log: control bytes become '?', and
// a multi-byte character that the bound cut is left out whole.
static const char *clean_page_start(page_start *page)
{
    size_t end = page->size;
    if (end == PAGE_START_SIZE) {
        size_t lead = end;
        while (lead > 0 && lead > end - 4 &&
               (static_cast<unsigned char>(page->text[lead - 1]) & 0xC0) == 0x80)
            --lead;
        if (lead > 0) {
            unsigned char first = static_cast<unsigned char>(page->text[lead - 1]);
            size_t want = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
            if (end - (lead - 1) < want)
                end = lead - 1;
        }
    }
    page->text[end] = '\0';
    for (size_t i = 0; i < end; ++i) {
        unsigned char c = static_cast<unsigned char>(page->text[i]);
        if (c < 0x20 || c == 0x7F)
            page->text[i] = '?';
    }
    return end > 0 ? page->text : "---";
}

// The status and the request's path come first, so that the event tells which
// request failed and how: "404 /vav/v1/exchange: ---".
static void report_status_failure(long status, const char *path, const char *body)
{
    char text[64 + PAGE_START_SIZE + 1024];
    snprintf(text, sizeof text, "%ld %s: %s", status, path, body);
    report_generic(MSG_SERVER_ERROR_STATUS, text);
}

static bool letters_match(const char *bytes, const char *upper)
{
    for (; *upper != '\0'; ++bytes, ++upper) {
        if (*bytes != *upper && *bytes != *upper - 'A' + 'a')
            return false;
    }
    return true;
}

static bool is_trailing_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

size_t capture_header(char *line, size_t size, size_t count, void *record)
{
    size_t n = size * count;
    HttpResponse *response = static_cast<HttpResponse *>(record);
    if (response == nullptr || n < 12)
        return n;
    if ((line[0] != 'X' && line[0] != 'x') || line[1] != '-')
        return n;
    char *target = nullptr;
    if (letters_match(line + 2, "SSP") && line[5] == '-' && letters_match(line + 6, "ID") &&
        line[8] == ':')
        target = response->ssp_id_line;
    else if (n >= 14 && letters_match(line + 2, "SECURITY") && line[10] == ':')
        target = response->security_line;
    if (target == nullptr)
        return n;
    size_t keep = n;
    while (keep > 0 && is_trailing_space(line[keep - 1]))
        --keep;
    // The line goes out again in the next request: one with a control byte
    // (a bare CR above all) could end up as two lines there, so it is dropped.
    for (size_t i = 0; i < keep; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F)
            return n;
    }
    if (keep > sizeof response->ssp_id_line - 1)
        keep = sizeof response->ssp_id_line - 1;
    memcpy(target, line, keep);
    target[keep] = '\0';
    return n;
}

// Has the TLS library wipe each record's plaintext once libcurl has read it.
static CURLcode wipe_plaintext(CURL *, void *tls_context, void *)
{
    tls_wipe_plaintext(tls_context);
    return CURLE_OK;
}

// Whether libcurl's TLS library is the one tls_wipe_plaintext works on.
static bool tls_can_wipe(void)
{
    const char *backend = tls_wiping_backend();
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return backend != nullptr && info != nullptr && info->ssl_version != nullptr &&
           strncmp(info->ssl_version, backend, strlen(backend)) == 0;
}

// Whether a proxy URL holds a user ("http://user:password@host:port").
static bool proxy_has_user(const char *proxy)
{
    const char *start = strstr(proxy, "://");
    start = start != nullptr ? start + 3 : proxy;
    size_t authority = strcspn(start, "/?#");
    return memchr(start, '@', authority) != nullptr;
}

// A proxy that asks for a login (407) gets one. Without a user in ProxyURL the
// login is the service's own account (Negotiate or NTLM, through SSPI on
// Windows: an empty user and password stand for the current credentials);
// with one, every scheme the proxy offers, Basic included, as before.
static CURLcode set_proxy_login(CURL *curl, const char *proxy)
{
    if (proxy_has_user(proxy))
        return curl_easy_setopt(curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_ANY));
    CURLcode code = curl_easy_setopt(
        curl, CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_NEGOTIATE | CURLAUTH_NTLM));
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_PROXYUSERPWD, ":");
    return code;
}

// The proxy choice of the ProxyURL value proxy.
static CURLcode set_proxy(CURL *curl, const char *proxy)
{
    if (proxy[0] == '\0' || is_proxy_script(proxy)) {
        // libcurl's own default, which honours the proxy environment variables;
        // a script's answer, if any, is set with the URL (set_chosen_proxy).
        return curl_easy_setopt(curl, CURLOPT_PROXY, static_cast<const char *>(nullptr));
    }
    if (strcmp(proxy, "-") == 0)
        return curl_easy_setopt(curl, CURLOPT_PROXY, "");
    CURLcode code = curl_easy_setopt(curl, CURLOPT_PROXY, proxy);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    if (code == CURLE_OK)
        code = set_proxy_login(curl, proxy);
    return code;
}

CURLcode set_chosen_proxy(CURL *curl, const proxy_choice *choice, const char *entry)
{
    if (choice->source == PROXY_WINHTTP)
        return set_proxy(curl, choice->proxies);
    if (choice->source != PROXY_PAC && choice->source != PROXY_WPAD)
        return CURLE_OK;
    char first[256];
    if (entry == nullptr) {
        first[0] = '\0';
        proxy_list_first(choice->proxies, first, sizeof first);
        entry = first;
    }
    // A DIRECT entry: no proxy at all, not even the environment's.
    if (entry[0] == '\0')
        return curl_easy_setopt(curl, CURLOPT_PROXY, "");
    return set_proxy(curl, entry);
}

CURLcode set_machine_proxy(CURL *curl, const char *proxy, const char *url)
{
    proxy_choice choice;
    choose_proxy(proxy, url, &choice);
    return set_chosen_proxy(curl, &choice, nullptr);
}

CURLcode set_trust_and_proxy(CURL *curl, const char *ca_path, const char *proxy)
{
    CURLcode code = set_tls_options(curl, ca_path);
    if (code == CURLE_OK)
        code = set_proxy(curl, proxy);
    return code;
}

// A certificate that does not chain to the CA folder: names whose certificate
// came and what the folder holds, since the usual cause is a proxy that
// inspects TLS. False when the chain is fine (the name did not match): the
// caller reports the usual event.
static bool report_untrusted_server(link_context *context, link_request request, const char *base,
                                    const char *proxy, CURLcode code, const char *errors)
{
    if (!server_chain_fails(context->ca_path, base, proxy))
        return false;
    if (!limit_failure(&context->events, request, MSG_SERVER_NOT_TRUSTED, SUMMARISE_REPEATS))
        return true;
    untrusted_server details;
    read_untrusted_server(context->ca_path, base, proxy, &details);
    char code_text[16];
    char count[24];
    snprintf(code_text, sizeof code_text, "%08X", static_cast<unsigned>(code));
    snprintf(count, sizeof count, "%lu", static_cast<unsigned long>(details.ca_certificates));
    const char *subject = details.have_certificate ? details.certificate.subject : "-";
    const char *issuer = details.have_certificate ? details.certificate.issuer : "-";
    report_strings(MSG_SERVER_NOT_TRUSTED,
                   {code_text, curl_easy_strerror(code), errors[0] != '\0' ? errors : "-", subject,
                    issuer, context->ca_path, count, details.host[0] != '\0' ? details.host : "-"});
    return true;
}

// Says once per ProxyURL value that its script is not used here (or that
// "pac:" names none), and each time a script that ProxyURL names could not be
// fetched or run (not again while that failure is kept).
static void tell_proxy_script(link_context *context, const char *proxy, const proxy_choice *choice)
{
    char shown[SETTING_TEXT_SIZE];
    bool once = choice->script_refused || (is_proxy_script(proxy) && proxy[4] == '\0');
    if (once) {
        std::lock_guard<std::mutex> hold(context->proxies.lock);
        if (context->proxies.refusal_told)
            return;
        context->proxies.refusal_told = true;
    }
    if (choice->script_refused) {
        proxy_for_display(proxy, shown, sizeof shown);
        report_strings(MSG_PROXY_SCRIPT_UNSUPPORTED, {shown});
        return;
    }
    if (choice->script_error == 0 || !choice->script_fresh)
        return;
    proxy_for_display(choice->script_url, shown, sizeof shown);
    char code[16];
    snprintf(code, sizeof code, "%08X", static_cast<unsigned>(choice->script_error));
    char text[512];
    if (!os_error_utf8(choice->script_error, text, sizeof text))
        snprintf(text, sizeof text, "-");
    report_strings(MSG_PROXY_SCRIPT_FAILED, {shown, code, text});
}

// One request through one proxy of a script's answer ("" direct).
struct proxied_request {
    CURL *curl;
    const proxy_choice *choice;
    const int *attempts;
    CURLcode code;
    bool setup_failed;
};

static proxy_attempt attempt_through(const char *entry, void *data)
{
    proxied_request *request = static_cast<proxied_request *>(data);
    request->code = set_chosen_proxy(request->curl, request->choice, entry);
    if (request->code != CURLE_OK) {
        request->setup_failed = true;
        return PROXY_ATTEMPT_DONE;
    }
    request->code = curl_easy_perform(request->curl);
    // Only a proxy that could not be reached passes the request on: nothing
    // went out, so nothing can arrive twice.
    bool unreachable =
        entry[0] != '\0' && *request->attempts == 0 &&
        (request->code == CURLE_COULDNT_CONNECT || request->code == CURLE_COULDNT_RESOLVE_PROXY);
    return unreachable ? PROXY_ATTEMPT_UNREACHABLE : PROXY_ATTEMPT_DONE;
}

// Performs the request through the proxy of the service's choice; through a
// script's list (PAC or WPAD) the proxies are tried in turn, the one reached
// last time first (remembered in the context while ProxyURL stays the same).
static CURLcode perform_through_proxy(link_context *context, CURL *curl, const char *proxy,
                                      const char *base, const int *attempts, bool *setup_failed)
{
    proxy_memory &memory = context->proxies;
    char remembered[sizeof memory.worked];
    {
        std::lock_guard<std::mutex> hold(memory.lock);
        if (strcmp(memory.proxy_url, proxy) != 0) {
            snprintf(memory.proxy_url, sizeof memory.proxy_url, "%s", proxy);
            memory.worked[0] = '\0';
            memory.refusal_told = false;
        }
        memcpy(remembered, memory.worked, sizeof remembered);
    }
    proxy_choice choice;
    choose_proxy(proxy, base, &choice);
    tell_proxy_script(context, proxy, &choice);
    proxied_request request{curl, &choice, attempts, CURLE_OK, false};
    if (choice.source != PROXY_PAC && choice.source != PROXY_WPAD) {
        request.code = set_chosen_proxy(curl, &choice, nullptr);
        *setup_failed = request.code != CURLE_OK;
        return *setup_failed ? request.code : curl_easy_perform(curl);
    }
    proxy_list_try(choice.proxies, remembered, sizeof remembered, attempt_through, &request);
    {
        std::lock_guard<std::mutex> hold(memory.lock);
        if (strcmp(memory.proxy_url, proxy) == 0)
            memcpy(memory.worked, remembered, sizeof memory.worked);
    }
    *setup_failed = request.setup_failed;
    return request.code;
}

template <typename T>
static bool set_option(link_context *context, CURL *curl, CURLoption option, T value, char *errors)
{
    CURLcode code = curl_easy_setopt(curl, option, value);
    if (code == CURLE_OK)
        return true;
    report_curl_failure(context, LINK_SETUP, MSG_CURL_SETUP_FAILED, code, errors);
    return false;
}

bool http_post_kept(link_context *context, kept_connection *kept, const char *path,
                    const char *body, const char *const *extra_lines, HttpResponse *response,
                    uint32_t timeout_seconds, bool answers_command)
{
    static const char *const fixed_lines[] = {"Content-type: text/x-veskan",
                                              "User-agent: Veskan-VAV/1.4.0", nullptr, "Expect:"};
    bool ok = false;
    CURL *curl = nullptr;
    curl_slist *headers = nullptr;
    char errors[CURL_ERROR_SIZE + 1];
    char proxy[SETTING_TEXT_SIZE];
    char base[SETTING_TEXT_SIZE];
    char url[1024];
    size_t base_length = 0;
    size_t path_length = 0;
    CURLcode code = CURLE_OK;
    long status = 0;
    int attempts = 0;
    bool setup_failed = false;
    page_start page;
    page.text[0] = '\0';
    page.size = 0;
    // Each kind has an outage of its own (link/event_limiter.h).
    link_request request = strcmp(path, TOKEN_INFO_PATH) == 0 ? LINK_TOKEN_INFO : LINK_EXCHANGE;

    if (response != nullptr)
        response->body_wiped = context->body_wiped;
    // On a refused read the copy holds the last good value, as for BaseURL below.
    settings_read_reported(context->config, SETTING_PROXY_URL, proxy);
    // On failure settings_read_reported has reported why and the copy holds the last
    // good text: an https URL that leaves room for the path, or nothing when
    // there never was one, and then nothing is sent.
    base[0] = '\0';
    settings_read_reported(context->config, SETTING_BASE_URL, base);
    settings_restart_change_reported(context->config);
    base[sizeof base - 1] = '\0';
    if (response != nullptr) {
        static_assert(sizeof response->base_url == sizeof base, "a whole BaseURL");
        response->base_changed = false;
        if (response->base_url[0] == '\0') {
            memcpy(response->base_url, base, sizeof base);
        } else if (strcmp(response->base_url, base) != 0) {
            // Another server: nothing of this exchange may reach it.
            response->base_changed = true;
            return false;
        }
    }
    curl = connection_begin(context, kept, base, proxy, answers_command);
    if (curl == nullptr)
        return false;
    errors[0] = '\0';
    // HTTP/1.1 alone: one request at a time on the connection, and the body
    // passes only through the receive buffer that collect_body wipes (HTTP/2
    // would keep it in the connection's own frame buffer as well).
    if (!set_option(context, curl, CURLOPT_ERRORBUFFER, errors, errors) ||
        !set_option(context, curl, CURLOPT_VERBOSE, 0L, errors) ||
        !set_option(context, curl, CURLOPT_NOPROGRESS, 1L, errors) ||
        !set_option(context, curl, CURLOPT_NOSIGNAL, 1L, errors) ||
        !set_option(context, curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1),
                    errors) ||
        !set_option(context, curl, CURLOPT_POST, 1L, errors) ||
        !set_option(context, curl, CURLOPT_POSTFIELDS, body, errors) ||
        !set_option(context, curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_seconds), errors) ||
        // PINs travel in these requests: never over anything but https, and a
        // redirect (never followed) could not change that either.
        !set_option(context, curl, CURLOPT_PROTOCOLS_STR, "https", errors) ||
        !set_option(context, curl, CURLOPT_REDIR_PROTOCOLS_STR, "https", errors))
        goto done;
    // Never twice: see link/connection.h.
    if (answers_command &&
        (!set_option(context, curl, CURLOPT_PREREQFUNCTION, refuse_second_attempt, errors) ||
         !set_option(context, curl, CURLOPT_PREREQDATA, static_cast<void *>(&attempts), errors) ||
         !set_option(context, curl, CURLOPT_SOCKOPTFUNCTION, refuse_socket_after_sending, errors) ||
         !set_option(context, curl, CURLOPT_SOCKOPTDATA, static_cast<void *>(&attempts), errors)))
        goto done;
    for (const char *line : fixed_lines) {
        curl_slist *grown =
            curl_slist_append(headers, line != nullptr ? line : context->uuid_header);
        if (grown == nullptr) {
            report_event(MSG_OUT_OF_MEMORY);
            goto done;
        }
        headers = grown;
    }
    // A caller's line that cannot be appended is left out; the request still goes.
    for (const char *const *line = extra_lines; line != nullptr && *line != nullptr; ++line) {
        if ((*line)[0] == '\0')
            continue;
        curl_slist *grown = curl_slist_append(headers, *line);
        if (grown == nullptr)
            report_event(MSG_OUT_OF_MEMORY);
        else
            headers = grown;
    }
    if (tls_can_wipe() &&
        !set_option(context, curl, CURLOPT_SSL_CTX_FUNCTION, wipe_plaintext, errors))
        goto done;
    if (!set_option(context, curl, CURLOPT_HTTPHEADER, headers, errors))
        goto done;
    code = set_trust_and_proxy(curl, context->ca_path, proxy);
    if (code != CURLE_OK) {
        report_curl_failure(context, LINK_SETUP, MSG_CURL_SETUP_FAILED, code, errors);
        goto done;
    }

    // Whatever proxy is used (ProxyURL or the environment), its own answer to
    // CONNECT must never reach the capture: only the server may set the lines.
    if (!set_option(context, curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L, errors) ||
        !(response != nullptr
              ? set_option(context, curl, CURLOPT_WRITEFUNCTION, collect_body, errors) &&
                    set_option(context, curl, CURLOPT_WRITEDATA, static_cast<void *>(response),
                               errors)
              : set_option(context, curl, CURLOPT_WRITEFUNCTION, keep_page_start, errors) &&
                    set_option(context, curl, CURLOPT_WRITEDATA, static_cast<void *>(&page),
                               errors)) ||
        !set_option(context, curl, CURLOPT_HEADERFUNCTION, capture_header, errors) ||
        !set_option(context, curl, CURLOPT_HEADERDATA, static_cast<void *>(response), errors))
        goto done;

    base_length = strlen(base);
    path_length = strlen(path);
    static_assert(sizeof url == REQUEST_URL_MAX_LENGTH + 1, "the URL's room is the settings'");
    if (base_length == 0 || path_length > REQUEST_PATH_MAX_LENGTH ||
        base_length + path_length > REQUEST_URL_MAX_LENGTH)
        goto done;
    memcpy(url, base, base_length);
    memcpy(url + base_length, path, path_length + 1);
    if (!set_option(context, curl, CURLOPT_URL, url, errors))
        goto done;
    code = perform_through_proxy(context, curl, proxy, base, &attempts, &setup_failed);
    if (setup_failed) {
        report_curl_failure(context, LINK_SETUP, MSG_CURL_SETUP_FAILED, code, errors);
        goto done;
    }
    if (code != CURLE_OK) {
        if (attempts > 0 && code == CURLE_ABORTED_BY_CALLBACK)
            snprintf(errors, sizeof errors,
                     "the connection ended without an answer; the reply is not sent again");
        if (!is_verification_failure(code) ||
            !report_untrusted_server(context, request, base, proxy, code, errors))
            report_curl_failure(context, request, MSG_CURL_REQUEST_FAILED, code, errors);
        goto done;
    }
    code = curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (code != CURLE_OK) {
        report_curl_failure(context, request, MSG_CURL_STATUS_UNREADABLE, code, errors);
        goto done;
    }
    if (status != 200) {
        // A body the caller takes may be a command holding a PIN: never logged.
        if (limit_failure(&context->events, request, MSG_SERVER_ERROR_STATUS, SUMMARISE_REPEATS))
            report_status_failure(status, path,
                                  response != nullptr ? "---" : clean_page_start(&page));
        goto done;
    }
    ok = true;
    limit_success(&context->events, request);

done:
    status_request_done(&context->status, request, ok);
    connection_end(context, kept, ok);
    curl_slist_free_all(headers);
    return ok;
}

bool http_post(link_context *context, const char *path, const char *body,
               const char *const *extra_lines, HttpResponse *response, uint32_t timeout_seconds)
{
    kept_connection once;
    bool ok =
        http_post_kept(context, &once, path, body, extra_lines, response, timeout_seconds, false);
    connection_drop(context, &once);
    return ok;
}
