/*
 * Diagnoses the connection to the server with handshake-only libcurl requests that send nothing
 * past TLS. probe_server takes the same proxy choice as the service's requests. It records the
 * proxy source, the address, the time spent in each step, the server's certificate and which step
 * failed. server_chain_fails and read_untrusted_server repeat the handshake with the chain or name
 * checks switched off. The first tells whether the chain alone is rejected; the second reads the
 * certificate the trust store refuses. The URL helpers mask proxy passwords and pull out a host
 * for display.
 */
#include "link/server_probe.h"
#include "link/link_internal.h"
#include "link/proxy_choice.h"
#include "link/tls_trust.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <curl/curl.h>

void proxy_for_display(const char *proxy, char *out, size_t cap)
{
    const char *start = strstr(proxy, "://");
    start = start != nullptr ? start + 3 : proxy;
    size_t authority = strcspn(start, "/?#");
    const char *at = static_cast<const char *>(memchr(start, '@', authority));
    const char *colon =
        at != nullptr
            ? static_cast<const char *>(memchr(start, ':', static_cast<size_t>(at - start)))
            : nullptr;
    if (colon == nullptr) {
        snprintf(out, cap, "%s", proxy);
        return;
    }
    snprintf(out, cap, "%.*s***%s", static_cast<int>(colon + 1 - proxy), proxy, at);
}

void url_host(const char *url, char *host, size_t cap)
{
    host[0] = '\0';
    const char *start = strstr(url, "://");
    start = start != nullptr ? start + 3 : url;
    const char *at = start + strcspn(start, "/?#");
    const char *user_end =
        static_cast<const char *>(memchr(start, '@', static_cast<size_t>(at - start)));
    if (user_end != nullptr)
        start = user_end + 1;
    size_t length = strcspn(start, ":/?#");
    if (start[0] == '[')
        length = strcspn(start, "]") + 1;
    // A host longer than the buffer is cut to cap-1 bytes.
    if (length >= cap)
        length = cap - 1;
    memcpy(host, start, length);
    host[length] = '\0';
}

// The server certificate from libcurl's certificate information: its "Cert:"
// entry is the PEM text.
static void read_certificate(CURL *curl, server_probe *out)
{
    curl_certinfo *info = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
        info->num_of_certs < 1)
        return;
    // Only the first certificate libcurl lists is read, and the first "Cert:" entry that parses
    // ends the search.
    for (curl_slist *entry = info->certinfo[0]; entry != nullptr; entry = entry->next) {
        if (strncmp(entry->data, "Cert:", 5) == 0 &&
            certificate_pem_details(entry->data + 5, &out->certificate)) {
            out->have_certificate = true;
            return;
        }
    }
}

// True only when libcurl's TLS backend name begins with OpenSSL, LibreSSL or BoringSSL. Missing
// version information gives false.
bool ca_folder_needs_hashed_names(void)
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           (strncmp(info->ssl_version, "OpenSSL", 7) == 0 ||
            strncmp(info->ssl_version, "LibreSSL", 8) == 0 ||
            strncmp(info->ssl_version, "BoringSSL", 9) == 0);
}

void probe_server(const char *ca_path, const char *base_url, const char *proxy, server_probe *out)
{
    *out = {};
    // A failure before the transfer starts leaves this step as the one that failed.
    out->failed_step = PROBE_SETUP;
    // The service's own choice, so that the probe goes the requests' way.
    proxy_choice choice;
    choose_proxy(proxy, base_url, &choice);
    snprintf(out->proxy_source, sizeof out->proxy_source, "%s", proxy_source_name(&choice));
    // The proxy list and the script URL are both masked before they are stored.
    proxy_for_display(choice.proxies, out->proxy, sizeof out->proxy);
    proxy_for_display(choice.script_url, out->script_url, sizeof out->script_url);
    out->script_refused = choice.script_refused;
    out->script_error = choice.script_error;
    url_host(base_url, out->host, sizeof out->host);

    // The buffer starts empty, so the error text adds ": " and details only when libcurl wrote
    // some.
    char errors[CURL_ERROR_SIZE + 1];
    errors[0] = '\0';
    CURL *curl = curl_easy_init();
    if (curl == nullptr) {
        snprintf(out->error, sizeof out->error, "curl_easy_init failed");
        return;
    }
    // Each option is set only while every earlier one succeeded, so code keeps the first failure.
    CURLcode code = curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errors);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Stop after the handshake: no request goes to the server.
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    // Not every TLS library gives the certificate's details (mbedTLS does
    // not); the handshake is checked all the same.
    if (code == CURLE_OK)
        curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    if (code == CURLE_OK)
        code = set_trust_and_proxy(curl, ca_path, proxy);
    if (code == CURLE_OK)
        code = set_chosen_proxy(curl, &choice, nullptr);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_URL, base_url);
    if (code == CURLE_OK) {
        // The times and the address are read even after a failed transfer, to show how far it got.
        code = curl_easy_perform(curl);
        double resolved = 0, connected = 0, handshaken = 0;
        curl_easy_getinfo(curl, CURLINFO_NAMELOOKUP_TIME, &resolved);
        curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME, &connected);
        curl_easy_getinfo(curl, CURLINFO_APPCONNECT_TIME, &handshaken);
        const char *ip = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip != nullptr)
            snprintf(out->address, sizeof out->address, "%s", ip);
        curl_easy_getinfo(curl, CURLINFO_PRIMARY_PORT, &out->port);
        // The times are from the start; each step's own is the difference.
        out->resolve_ms = resolved * 1000;
        // A zero connect time means the connection was never made, so the step's time stays zero
        // rather than going negative.
        out->connect_ms = connected > 0 ? (connected - resolved) * 1000 : 0;
        out->tls_ms = handshaken > 0 ? (handshaken - connected) * 1000 : 0;
        read_certificate(curl, out);
        // Any proxy source that stored a proxy list counts, the environment's included.
        bool through_proxy = out->proxy[0] != '\0';
        // Proxy errors are checked first. When a proxy is in use, a refused connection or a
        // receive error is also blamed on it rather than on the server. A timeout before any
        // connection counts as the connect step.
        if (code == CURLE_OK)
            out->failed_step = PROBE_DONE;
        else if (code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY ||
                 (through_proxy && (code == CURLE_COULDNT_CONNECT || code == CURLE_RECV_ERROR)))
            out->failed_step = PROBE_PROXY;
        else if (code == CURLE_COULDNT_RESOLVE_HOST)
            out->failed_step = PROBE_RESOLVE;
        else if (code == CURLE_COULDNT_CONNECT ||
                 (code == CURLE_OPERATION_TIMEDOUT && connected <= 0))
            out->failed_step = PROBE_CONNECT;
        else
            // libcurl leaves the connect time at zero when the handshake that
            // followed failed: every other code is the TLS step's.
            out->failed_step = PROBE_TLS;
    }
    // This is the last code, so a setup failure is recorded as well.
    out->curl_code = static_cast<int>(code);
    if (code != CURLE_OK)
        snprintf(out->error, sizeof out->error, "%s%s%s", curl_easy_strerror(code),
                 errors[0] != '\0' ? ": " : "", errors);
    curl_easy_cleanup(curl);
}

// An unreadable CA file is grouped with a rejected peer, as a failure of verification.
bool is_verification_failure(int curl_code)
{
    return curl_code == CURLE_PEER_FAILED_VERIFICATION || curl_code == CURLE_SSL_CACERT_BADFILE;
}

// A handshake only, with the service's trust and proxy; check_name and
// check_chain switch off one check or both. Reads the certificate when asked.
static CURLcode handshake(const char *ca_path, const char *base_url, const char *proxy,
                          bool check_chain, bool check_name, server_probe *certificate)
{
    // A failed init is returned as CURLE_OUT_OF_MEMORY, with no handle to clean up.
    CURL *curl = curl_easy_init();
    if (curl == nullptr)
        return CURLE_OUT_OF_MEMORY;
    CURLcode code = curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
    if (code == CURLE_OK)
        code = set_trust_and_proxy(curl, ca_path, proxy);
    if (code == CURLE_OK)
        code = set_machine_proxy(curl, proxy, base_url);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, check_chain ? 1L : 0L);
    // A value of 2 makes libcurl check the certificate's name against the host, and 0 skips that
    // check.
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, check_name ? 2L : 0L);
    if (code == CURLE_OK && certificate != nullptr)
        code = curl_easy_setopt(curl, CURLOPT_CERTINFO, 1L);
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_URL, base_url);
    if (code == CURLE_OK)
        code = curl_easy_perform(curl);
    // The certificate is read only after a handshake that succeeded.
    if (code == CURLE_OK && certificate != nullptr)
        read_certificate(curl, certificate);
    curl_easy_cleanup(curl);
    return code;
}

// Only the chain is checked, so a name mismatch alone gives false. So does any failure that is not
// a verification code, such as a refused connection.
bool server_chain_fails(const char *ca_path, const char *base_url, const char *proxy)
{
    return is_verification_failure(handshake(ca_path, base_url, proxy, true, false, nullptr));
}

// Both checks are off, so the handshake completes even with a certificate the trust store rejects,
// and that certificate can be read. The count of CA certificates found in ca_path is stored
// alongside it.
void read_untrusted_server(const char *ca_path, const char *base_url, const char *proxy,
                           untrusted_server *out)
{
    *out = {};
    url_host(base_url, out->host, sizeof out->host);
    ca_certificates certificates;
    ca_certificates_read(ca_path, &certificates);
    out->ca_certificates = certificates.count;
    ca_certificates_free(&certificates);
    // Only the certificate fields of this probe are filled and used.
    server_probe seen{};
    if (handshake(ca_path, base_url, proxy, false, false, &seen) == CURLE_OK &&
        seen.have_certificate) {
        out->have_certificate = true;
        out->certificate = seen.certificate;
    }
}
