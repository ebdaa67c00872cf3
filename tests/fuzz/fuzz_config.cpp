// The Linux configuration file reader, on a file of any bytes. Must hold: each
// value read is what a plain reading of the Name=Value lines gives (lines end
// at a newline, trailing CRs and blanks around the line, the name and the value
// dropped, "#" lines and empty lines skipped, the
// last line of a name wins, a value ends at a NUL byte); a value longer than
// the room is refused with OS_ERROR_MORE_DATA; the buffer is always
// terminated and holds nothing on a refusal; and the settings layer above
// keeps every copy terminated within its size.
#include "config/settings.h"
#include "platform/config.h"
#include "platform/os_error.h"
#include "tests/fuzz/fuzz_check.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

static std::string file_path;
static settings fuzz_settings;

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    file_path = std::string(dir) + "/veskanvav-fuzz-" + std::to_string(getpid()) + ".conf";
    FILE *file = fopen(file_path.c_str(), "w");
    FUZZ_CHECK(file != nullptr);
    fclose(file);
    setenv("VESKANVAV_CONFIG", file_path.c_str(), 1);
    FUZZ_CHECK(config_open(&fuzz_settings.store) == 0);
    atexit([] { remove(file_path.c_str()); });
    return 0;
}

// The plain reading: 0 with the value, or OS_ERROR_NOT_FOUND.
static uint32_t reference_value(const uint8_t *data, size_t size, const char *name,
                                std::string *value)
{
    uint32_t result = OS_ERROR_NOT_FOUND;
    size_t start = 0;
    while (start < size) {
        const uint8_t *newline =
            static_cast<const uint8_t *>(memchr(data + start, '\n', size - start));
        size_t end = newline != nullptr ? static_cast<size_t>(newline - data) : size;
        std::string line(reinterpret_cast<const char *>(data + start), end - start);
        start = end + 1;
        // Name and value are C texts: the line's first NUL ends both.
        std::string text = line.substr(0, line.find('\0'));
        // Blanks around the line, the name and the value do not count.
        const char *blanks = " \t";
        size_t last = text.find_last_not_of(" \t\r");
        text = last == std::string::npos ? "" : text.substr(0, last + 1);
        text = text.substr(std::min(text.size(), text.find_first_not_of(blanks)));
        if (text.empty() || text[0] == '#')
            continue;
        size_t equals = text.find('=');
        if (equals == std::string::npos)
            continue;
        std::string key = text.substr(0, equals);
        key = key.substr(0, key.find_last_not_of(blanks) + 1);
        if (key != name)
            continue;
        std::string rest = text.substr(equals + 1);
        *value = rest.substr(std::min(rest.size(), rest.find_first_not_of(blanks)));
        result = 0;
    }
    return result;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = fopen(file_path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(fwrite(data, 1, size, file) == size);
    FUZZ_CHECK(fclose(file) == 0);

    static const char *const names[] = {"BaseURL", "ProxyURL", "CryptokiLibrary"};
    static const size_t caps[] = {SETTING_TEXT_SIZE, 16, 1};
    for (const char *name : names) {
        std::string expected;
        uint32_t expected_result = reference_value(data, size, name, &expected);
        for (size_t cap : caps) {
            char *buf = static_cast<char *>(malloc(cap));
            FUZZ_CHECK(buf != nullptr);
            memset(buf, 'x', cap);
            bool is_text = false;
            uint32_t result = config_read_text(fuzz_settings.store, name, buf, cap, &is_text);
            FUZZ_CHECK(is_text);
            FUZZ_CHECK(memchr(buf, '\0', cap) != nullptr);
            if (expected_result == 0 && expected.size() > cap - 1) {
                FUZZ_CHECK(result == OS_ERROR_MORE_DATA);
            } else {
                FUZZ_CHECK(result == expected_result);
            }
            if (result == 0)
                FUZZ_CHECK(expected == buf);
            else
                FUZZ_CHECK(buf[0] == '\0');
            free(buf);
        }
    }

    for (int id = 0; id < SETTING_COUNT; id++) {
        char copy[SETTING_TEXT_SIZE];
        memset(copy, 'x', sizeof copy);
        settings_read(&fuzz_settings, static_cast<setting_id>(id), copy, nullptr);
        FUZZ_CHECK(memchr(copy, '\0', sizeof copy) != nullptr);
    }
    return 0;
}
