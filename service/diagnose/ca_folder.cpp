// The CA folder: the certificates in it and, where the TLS library needs them,
// their hashed links.
#include "link/server_probe.h"
#include "platform/alloc.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "service/diagnose/checks.h"

#include <cstdio>
#include <cstdlib>

namespace diagnose
{

namespace
{

// OpenSSL's hashed names: eight hex digits, a dot, an optional "r", digits.
bool is_hashed_name(const char *name)
{
    // Only lowercase hex digits pass, so "5A1B2C3D.0" is refused. A name shorter than eight
    // characters stops at its terminator, because '\0' is not a hex digit, so no byte past the end
    // is read.
    for (int i = 0; i < 8; i++) {
        char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    const char *p = name + 8;
    if (*p++ != '.')
        return false;
    if (*p == 'r')
        p++;
    // At least one digit must follow the dot or the "r": "abcdef01." and "abcdef01.r" fail, while
    // "abcdef01.0" and "abcdef01.r12" pass.
    if (*p == '\0')
        return false;
    for (; *p != '\0'; p++) {
        if (*p < '0' || *p > '9')
            return false;
    }
    return true;
}

void join_path(const char *folder, const char *name, char *out, size_t cap)
{
    snprintf(out, cap, "%s/%s", folder, name);
}

} // namespace

// After a single FAIL for an unknown executable path or an unreadable folder it returns at once.
// Otherwise it adds a folder line, then for each certificate file one line per certificate in it,
// and last, when hashed names are needed, one line about the links.
void check_ca_folder(report *r, const char *ca_path, uint32_t exe_error, int64_t now)
{
    // Without the executable's own path the folder is unknown, and the service
    // does not start either: fail with the reason.
    if (exe_error != 0) {
        char text[512];
        error_text(exe_error, text, sizeof text);
        add(r, T_SEC_CA, STATUS_FAIL, tr(T_CA_FOLDER), T_DO_EXE_PATH, "%s: %08X (%s)",
            tr(T_NO_EXE_PATH), static_cast<unsigned>(exe_error), text);
        return;
    }
    char **names = nullptr;
    size_t count = 0;
    unsigned error = list_folder(ca_path, &names, &count);
    if (error != 0) {
        char text[512];
        error_text(error, text, sizeof text);
        add(r, T_SEC_CA, STATUS_FAIL, tr(T_CA_FOLDER), T_DO_CA_FOLDER, "%s: %s (%s)", ca_path,
            tr(T_UNREADABLE), text);
        return;
    }
    bool hashed = ca_folder_needs_hashed_names();
    // A certificate file is one that is not a hashed link to another file.
    bool *is_certificate = static_cast<bool *>(vav_calloc(count + 1, sizeof(bool)));
    if (is_certificate == nullptr) {
        // An out-of-memory report makes run_diagnose print no report and exit with 2.
        free(names);
        r->out_of_memory = true;
        return;
    }
    char path[4200];
    char other[4200];
    // A hashed name counts as a certificate unless a plain name in the folder is the same file. So
    // "5a1b2c3d.0" linked to "root.pem" is not counted, but a hashed file with no plain twin is.
    for (size_t i = 0; i < count; i++) {
        is_certificate[i] = true;
        if (!is_hashed_name(names[i]))
            continue;
        join_path(ca_path, names[i], path, sizeof path);
        // Entry i is compared too, but as a hashed name it never passes the plain-name test.
        for (size_t j = 0; j < count; j++) {
            join_path(ca_path, names[j], other, sizeof other);
            if (!is_hashed_name(names[j]) && same_file(path, other))
                is_certificate[i] = false;
        }
    }
    // This counts files, not the certificates inside a bundle.
    size_t certificates = 0;
    for (size_t i = 0; i < count; i++)
        certificates += is_certificate[i] ? 1 : 0;
    // The folder the administrator manages: on Linux "ca" beside the
    // executable is a link to it.
    char shown[4200];
    path_resolved(ca_path, shown, sizeof shown);
    add(r, T_SEC_CA, certificates > 0 ? STATUS_OK : STATUS_FAIL, tr(T_CA_FOLDER), T_DO_CA_FOLDER,
        "%s, %lu %s", shown, static_cast<unsigned long>(certificates),
        tr(certificates == 1 ? T_CA_COUNT_ONE : T_CA_COUNT));

    size_t unlinked = 0;
    // Only the first unlinked name is kept; snprintf cuts a longer one to 255 bytes.
    char first_unlinked[256] = "";
    for (size_t i = 0; i < count; i++) {
        if (!is_certificate[i])
            continue;
        join_path(ca_path, names[i], path, sizeof path);
        char what[sizeof(check::what)];
        // snprintf returns the full length, so a result at or over the size means it was cut. The
        // cut is then moved back to a UTF-8 boundary, as add does.
        int length = snprintf(what, sizeof what, "%s %s", tr(T_CA_CERTIFICATE), names[i]);
        if (length >= static_cast<int>(sizeof what))
            what[utf8_cut_length(what, sizeof what - 1)] = '\0';
        certificate_details details[8];
        // Zero found means a FAIL line, and the continue also skips the hashed-link search for
        // this file.
        size_t found = certificate_details_from_file(path, details, 8);
        if (found == 0) {
            add(r, T_SEC_CA, STATUS_FAIL, what, T_DO_CA_UNREADABLE, "%s", tr(T_CA_NOT_CERTIFICATE));
            continue;
        }
        for (size_t k = 0; k < found; k++) {
            char validity[128];
            format_validity(details[k], now, validity, sizeof validity);
            status state = validity_status(details[k], now);
            // add drops the advice for OK, so only WARN shows the expiring advice.
            add(r, T_SEC_CA, state, what, state == STATUS_FAIL ? T_DO_CA_EXPIRED : T_DO_CA_EXPIRING,
                "%s; %s", details[k].subject, validity);
        }
        if (hashed && !is_hashed_name(names[i])) {
            bool linked = false;
            // The search stops at the first hashed name that is the same file.
            for (size_t j = 0; j < count && !linked; j++) {
                join_path(ca_path, names[j], other, sizeof other);
                linked = is_hashed_name(names[j]) && same_file(path, other);
            }
            // unlinked++ == 0 holds only for the first unlinked file. Three unlinked files give
            // the count 3 with the first one's name.
            if (!linked && unlinked++ == 0)
                snprintf(first_unlinked, sizeof first_unlinked, "%s", names[i]);
        }
    }
    // With no certificate files the links line is left out; the folder line has already failed.
    if (hashed && certificates > 0) {
        if (unlinked == 0)
            add(r, T_SEC_CA, STATUS_OK, tr(T_HASHED_LINKS), T_TITLE, "%s", tr(T_YES));
        else
            add(r, T_SEC_CA, STATUS_FAIL, tr(T_HASHED_LINKS), T_DO_REHASH, "%s %lu (%s)",
                tr(T_HASHED_MISSING), static_cast<unsigned long>(unlinked), first_unlinked);
    }
    free(is_certificate);
    free(names);
}

} // namespace diagnose
