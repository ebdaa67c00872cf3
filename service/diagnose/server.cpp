// The way to the server, up to the TLS handshake: the proxy, the name, the
// connection and the server's certificate.
#include "link/server_probe.h"
#include "link/tls_trust.h"
#include "platform/service_query.h"
#include "platform/text.h"
#include "service/diagnose/checks.h"
#include "service/service.h"

#include <cstring>

namespace diagnose
{

namespace
{

// A certificate that does not chain to the CA folder: whose it is, and the
// proxy that most often causes it.
void check_untrusted_server(report *r, const char *ca_path, const setting_inspection *values,
                            const server_probe &probe)
{
    // Both values come from the same settings inspection that check_server hands to probe_server,
    // so the second look at the chain follows the same URL and proxy route as the probe that
    // failed.
    const char *base_url = values[SETTING_BASE_URL].effective;
    const char *proxy = values[SETTING_PROXY_URL].effective;
    // Adds nothing unless both tests agree: curl must report a certificate verification failure,
    // and a separate chain test against ca_path must fail too. The curl code is tested first, so a
    // TLS failure of another kind never starts the extra network check.
    if (!is_verification_failure(probe.curl_code) || !server_chain_fails(ca_path, base_url, proxy))
        return;
    untrusted_server seen;
    // Fills seen with the certificate that was received, the number of CA certificates in the
    // folder and the host. When no certificate was captured, the report prints "-" for subject and
    // issuer.
    read_untrusted_server(ca_path, base_url, proxy, &seen);
    add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_UNTRUSTED_CERTIFICATE), T_DO_INSPECTING_PROXY,
        "%s; %s %s; %s (%s, %lu %s); host %s",
        seen.have_certificate ? seen.certificate.subject : "-", tr(T_CERTIFICATE_VALUE),
        seen.have_certificate ? seen.certificate.issuer : "-", tr(T_UNTRUSTED_VALUE), ca_path,
        static_cast<unsigned long>(seen.ca_certificates), tr(T_CA_COUNT), seen.host);
}

// Whether host is an IPv4 or IPv6 literal rather than a name.
bool is_ip_literal(const char *host)
{
    if (host[0] == '[' || strchr(host, ':') != nullptr)
        return true;
    // An empty host is not a literal: digits starts false and the loop never runs.
    bool digits = host[0] != '\0';
    for (const char *p = host; *p != '\0' && digits; p++)
        digits = (*p >= '0' && *p <= '9') || *p == '.';
    return digits;
}

} // namespace

// Stops with a warning when BaseURL is invalid or the CA folder is unknown. Otherwise it probes
// once and reports the steps in order: proxy, name, connection, TLS and certificate. Each step
// that passes adds an OK line before the next step is looked at, and the first failed step ends
// the report.
void check_server(report *r, const char *ca_path, const setting_inspection *values, bool url_ok,
                  int64_t now)
{
    if (!url_ok) {
        add(r, T_SEC_SERVER, STATUS_WARN, tr(T_TLS), T_DO_FIRST_URL, "%s", tr(T_NOT_CHECKED_URL));
        return;
    }
    if (ca_path == nullptr) {
        add(r, T_SEC_SERVER, STATUS_WARN, tr(T_TLS), T_DO_EXE_PATH, "%s", tr(T_NOT_CHECKED_CA));
        return;
    }
    // The way the service goes: its own proxy variables, not this shell's.
    service_adopt_proxy_environment(SERVICE_NAME);
    server_probe probe;
    probe_server(ca_path, values[SETTING_BASE_URL].effective, values[SETTING_PROXY_URL].effective,
                 &probe);
    // This check is independent of how the probe went, so an IP host is flagged even when the
    // failure came at another step.
    if (tls_matches_dns_names_only() && is_ip_literal(probe.host))
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_IP_NAME), T_DO_IP_NAME, "%s: %s", probe.host,
            tr(T_IP_NAME_VALUE));
    // Only a failure at the proxy step marks the proxy line as failed. For any other outcome the
    // error and the separator stay empty, so the line ends right after the proxy's source.
    status proxy_state = probe.failed_step == PROBE_PROXY ? STATUS_FAIL : STATUS_OK;
    const char *proxy_error = probe.failed_step == PROBE_PROXY ? probe.error : "";
    const char *separator = proxy_error[0] != '\0' ? ": " : "";
    char proxy[sizeof probe.proxy];
    // The copy has the same capacity as probe.proxy, so masking the password cannot need more
    // space than the original text.
    url_hide_password(probe.proxy, proxy, sizeof proxy);
    // A refused script is reported in addition to the source line below, not instead of it.
    if (probe.script_refused)
        add(r, T_SEC_SERVER, STATUS_WARN, tr(T_PROXY), T_DO_PROXY, "%s %s",
            tr(T_PROXY_SCRIPT_REFUSED), probe.script_url);
    // Known source names are tried first. The script cases apply only when none of them matched: a
    // script error gives a warning with its code in hex, and a script with no error means it
    // answered DIRECT. Any other non-empty source is shown as an environment variable, so
    // "https_proxy" prints "... from the environment (https_proxy)".
    if (strcmp(probe.proxy_source, "-") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s", tr(T_PROXY_OFF));
    else if (strcmp(probe.proxy_source, "ProxyURL") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s%s%s", proxy,
            tr(T_PROXY_FROM_SETTING), separator, proxy_error);
    else if (strcmp(probe.proxy_source, "WinHTTP") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s%s%s", probe.proxy,
            tr(T_PROXY_FROM_MACHINE), separator, proxy_error);
    else if (strcmp(probe.proxy_source, "PAC") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s %s%s%s", proxy,
            tr(T_PROXY_FROM_SCRIPT), probe.script_url, separator, proxy_error);
    else if (strcmp(probe.proxy_source, "WPAD") == 0)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s%s%s", proxy,
            tr(T_PROXY_FROM_WPAD), separator, proxy_error);
    else if (probe.script_url[0] != '\0' && !probe.script_refused && probe.script_error != 0)
        add(r, T_SEC_SERVER, STATUS_WARN, tr(T_PROXY), T_DO_PROXY, "%s %s (%08X)",
            tr(T_PROXY_SCRIPT_FAILED), probe.script_url, static_cast<unsigned>(probe.script_error));
    else if (probe.script_url[0] != '\0' && !probe.script_refused)
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s",
            tr(T_PROXY_SCRIPT_DIRECT), probe.script_url);
    else if (probe.proxy_source[0] != '\0')
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s %s (%s)%s%s", proxy,
            tr(T_PROXY_FROM_ENVIRONMENT), probe.proxy_source, separator, proxy_error);
    else
        add(r, T_SEC_SERVER, proxy_state, tr(T_PROXY), T_DO_PROXY, "%s", tr(T_PROXY_NONE_SET));
    // A proxy failure has already been reported in the proxy line, so only a setup failure adds a
    // connection line here.
    if (probe.failed_step == PROBE_PROXY || probe.failed_step == PROBE_SETUP) {
        if (probe.failed_step == PROBE_SETUP)
            add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_CONNECT), T_DO_CONNECT, "%s", probe.error);
        return;
    }
    if (probe.failed_step == PROBE_RESOLVE) {
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_RESOLVE), T_DO_RESOLVE, "%s: %s", probe.host,
            probe.error);
        return;
    }
    // Resolution passed, so its time is reported before the connection result.
    add(r, T_SEC_SERVER, STATUS_OK, tr(T_RESOLVE), T_TITLE, "%s (%.1f ms)", probe.host,
        probe.resolve_ms);
    if (probe.failed_step == PROBE_CONNECT) {
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_CONNECT), T_DO_CONNECT, "%s", probe.error);
        return;
    }
    add(r, T_SEC_SERVER, STATUS_OK, tr(T_CONNECT), T_TITLE, "%s:%ld (%.1f ms)", probe.address,
        probe.port, probe.connect_ms);
    // After a failed handshake, check_untrusted_server may add a second line that names the
    // certificate received.
    if (probe.failed_step == PROBE_TLS) {
        add(r, T_SEC_SERVER, STATUS_FAIL, tr(T_TLS), T_DO_TLS, "%s", probe.error);
        check_untrusted_server(r, ca_path, values, probe);
        return;
    }
    add(r, T_SEC_SERVER, STATUS_OK, tr(T_TLS), T_TITLE, "%s (%.1f ms)", tr(T_TLS_VERIFIED),
        probe.tls_ms);
    // The handshake was verified, but this TLS library gives no certificate details, so the report
    // stops with an OK line.
    if (!probe.have_certificate) {
        add(r, T_SEC_SERVER, STATUS_OK, tr(T_SERVER_CERTIFICATE), T_TITLE, "%s",
            tr(T_SERVER_CERTIFICATE_HIDDEN));
        return;
    }
    char validity[128];
    // Both the text and the status are worked out against the same now, so the line cannot mix two
    // clocks.
    format_validity(probe.certificate, now, validity, sizeof validity);
    add(r, T_SEC_SERVER, validity_status(probe.certificate, now), tr(T_SERVER_CERTIFICATE),
        T_DO_SERVER_EXPIRING, "%s; %s", probe.certificate.subject, validity);
}

} // namespace diagnose
