// The capture of the echoed header lines: libcurl hands over each header line
// of the server's answer (not zero-terminated; here in a block of exactly its
// length, so ASan sees any read beyond). Must hold: the whole line counts as
// taken; only an "X-SSP-ID:" or "X-SECURITY:" line (any case) is kept, into its
// own field, as the line's start without trailing white space, at most 127
// bytes and terminated; a kept line holds no control byte (it goes out again
// as a header line of the next request); any other line changes nothing.
#include "link/link_internal.h"
#include "tests/fuzz/fuzz_check.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

static bool has_prefix(const uint8_t *line, size_t size, const char *prefix)
{
    size_t n = strlen(prefix);
    if (size < n)
        return false;
    for (size_t i = 0; i < n; i++) {
        if (toupper(line[i]) != prefix[i])
            return false;
    }
    return true;
}

static void check_field(const char *field, const char *before, const uint8_t *line, size_t size,
                        bool named)
{
    // The terminator is always inside the field.
    FUZZ_CHECK(memchr(field, '\0', 128) != nullptr);
    if (!named || strcmp(field, before) == 0) {
        if (!named)
            FUZZ_CHECK(memcmp(field, before, 128) == 0);
        return;
    }
    size_t length = strlen(field);
    FUZZ_CHECK(length <= 127 && length <= size);
    FUZZ_CHECK(memcmp(field, line, length) == 0);
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    FUZZ_CHECK(length >= 9);
    if (length < 127)
        FUZZ_CHECK(strchr(" \t\n\v\f\r", field[length - 1]) == nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    char *line = static_cast<char *>(malloc(size > 0 ? size : 1));
    FUZZ_CHECK(line != nullptr);
    memcpy(line, data, size);

    HttpResponse response;
    memset(&response, 0, sizeof response);
    strcpy(response.ssp_id_line, "X-SSP-ID: before");
    strcpy(response.security_line, "X-SECURITY: before");
    HttpResponse before = response;

    // Size 1 and count n, as libcurl calls it; also count 1 and size n.
    size_t taken = capture_header(line, 1, size, &response);
    FUZZ_CHECK(taken == size);
    FUZZ_CHECK(memcmp(line, data, size) == 0);
    FUZZ_CHECK(capture_header(line, size, 1, nullptr) == size);

    bool ssp = size >= 12 && has_prefix(data, size, "X-SSP-ID:");
    bool security = size >= 14 && has_prefix(data, size, "X-SECURITY:");
    check_field(response.ssp_id_line, before.ssp_id_line, data, size, ssp);
    check_field(response.security_line, before.security_line, data, size, security);
    FUZZ_CHECK(response.data == nullptr && response.size == 0);
    free(line);
    return 0;
}
