#include "link/tls_trust.h"
#include "encoding/base64.h"
#include "platform/alloc.h"
#include "platform/files.h"
#include "platform/text.h"
#include "platform/x509.h"

#include <cstdlib>
#include <cstring>

// No CA file comes near this; a larger one is not a CA file.
constexpr size_t CA_FILE_LIMIT = 1u << 20;

static bool is_certificate_file(const char *name)
{
    const char *dot = strrchr(name, '.');
    if (dot == nullptr)
        return false;
    static const char *const endings[] = {".pem", ".crt", ".cer"};
    for (const char *ending : endings) {
        bool same = strlen(dot) == 4;
        for (size_t i = 0; same && i < 4; i++)
            same = (dot[i] | 0x20) == ending[i];
        if (same)
            return true;
    }
    return false;
}

static const unsigned char *find_text(const unsigned char *from, const unsigned char *end,
                                      const char *text)
{
    size_t n = strlen(text);
    for (const unsigned char *p = from; static_cast<size_t>(end - p) >= n; p++) {
        if (memcmp(p, text, n) == 0)
            return p;
    }
    return nullptr;
}

// Appends the file's certificates to pem: PEM blocks as they are (only those
// that parse), a DER certificate encoded as one. Returns how many.
static size_t append_certificates(text_buf *pem, const unsigned char *data, size_t size)
{
    static const char begin[] = "-----BEGIN CERTIFICATE-----";
    static const char end_line[] = "-----END CERTIFICATE-----";
    const unsigned char *end = data + size;
    const unsigned char *block = find_text(data, end, begin);
    size_t count = 0;
    if (block == nullptr) {
        if (x509_read(data, size, nullptr, 0) != 1)
            return 0;
        char *encoded = static_cast<char *>(vav_malloc(base64_encode(data, size, nullptr) + 1));
        if (encoded == nullptr) {
            pem->failed = true;
            return 0;
        }
        size_t length = base64_encode(data, size, encoded);
        buf_append_str(pem, begin);
        for (size_t at = 0; at < length; at += 64) {
            buf_append_str(pem, "\n");
            buf_append(pem, encoded + at, length - at < 64 ? length - at : 64);
        }
        buf_append_str(pem, "\n");
        buf_append_str(pem, end_line);
        buf_append_str(pem, "\n");
        free(encoded);
        return 1;
    }
    while (block != nullptr) {
        const unsigned char *stop = find_text(block, end, end_line);
        if (stop == nullptr)
            break;
        stop += sizeof end_line - 1;
        size_t length = static_cast<size_t>(stop - block);
        if (x509_read(block, length, nullptr, 0) == 1) {
            buf_append(pem, reinterpret_cast<const char *>(block), length);
            buf_append_str(pem, "\n");
            count++;
        }
        block = find_text(stop, end, begin);
    }
    return count;
}

unsigned ca_certificates_read(const char *ca_path, ca_certificates *out)
{
    *out = {};
    char **names = nullptr;
    size_t count = 0;
    unsigned error = list_folder(ca_path, &names, &count);
    if (error != 0)
        return error;
    text_buf pem{};
    size_t certificates = 0;
    size_t folder_length = strlen(ca_path);
    for (size_t i = 0; i < count && !pem.failed; i++) {
        if (!is_certificate_file(names[i]))
            continue;
        size_t path_size = folder_length + strlen(names[i]) + 2;
        char *path = static_cast<char *>(vav_malloc(path_size));
        if (path == nullptr) {
            pem.failed = true;
            break;
        }
        memcpy(path, ca_path, folder_length);
        path[folder_length] = '/';
        memcpy(path + folder_length + 1, names[i], path_size - folder_length - 1);
        unsigned char *data = nullptr;
        size_t size = 0;
        if (read_small_file(path, CA_FILE_LIMIT, &data, &size) == 0 && data != nullptr)
            certificates += append_certificates(&pem, data, size);
        free(data);
        free(path);
    }
    free(names);
    if (pem.failed) {
        free(pem.data);
        return 1;
    }
    out->pem = pem.data;
    out->size = pem.length;
    out->count = certificates;
    return 0;
}

void ca_certificates_free(ca_certificates *certificates)
{
    free(certificates->pem);
    *certificates = {};
}

bool tls_trust_as_text(void)
{
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->ssl_version != nullptr &&
           strncmp(info->ssl_version, "Schannel", 8) == 0;
}

bool tls_matches_dns_names_only(void)
{
    return tls_trust_as_text();
}

// The folder as one PEM text, copied by libcurl.
static CURLcode set_trust_text(CURL *curl, const char *ca_path)
{
    ca_certificates certificates;
    ca_certificates_read(ca_path, &certificates);
    // An empty text still counts as a trust of its own: it must never leave
    // libcurl to Windows' store.
    static char nothing[] = "";
    curl_blob blob;
    blob.data = certificates.pem != nullptr ? certificates.pem : nothing;
    blob.len = certificates.size;
    blob.flags = CURL_BLOB_COPY;
    // No CURLOPT_CAPATH: Schannel refuses the option itself, and this libcurl
    // is built without a default folder.
    CURLcode code = curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &blob);
    ca_certificates_free(&certificates);
    return code;
}

CURLcode set_tls_options(CURL *curl, const char *ca_path)
{
    CURLcode code = tls_trust_as_text() ? set_trust_text(curl, ca_path)
                                        : curl_easy_setopt(curl, CURLOPT_CAPATH, ca_path);
    // The "ca" directory is the whole trust: a libcurl built with a default
    // CA bundle (Debian's) would otherwise trust every system CA beside it,
    // and load that bundle again for every request.
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<const char *>(nullptr));
    if (code == CURLE_OK)
        code =
            curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Schannel: a revoked certificate fails, an unreachable revocation list does
    // not. OpenSSL ignores the option (it checks no revocation here).
    if (code == CURLE_OK)
        code = curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS,
                                static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    return code;
}
