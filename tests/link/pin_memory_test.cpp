// After a command the PIN is nowhere in the process's memory: not in libcurl's
// freed receive buffers, not in the TLS library's, not in the body. The whole
// writable memory of the process is scanned after a full exchange with the
// test server (Linux: /proc/self/maps).
#include "link/connection.h"
#include "link/link_internal.h"
#include "platform/sync.h"
#include "tests/link/link_support.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace
{

// The Base64 PIN "NzM5MTU4MjY=" (PIN 73915826), each byte XOR 0x55: the test
// never holds the text itself, so that it cannot find its own copy.
const unsigned char masked_pin[] = {0x1b, 0x2f, 0x18, 0x60, 0x18, 0x01,
                                    0x00, 0x61, 0x18, 0x3f, 0x0c, 0x68};
const unsigned char MASK = 0x55;

// Counts the places in [start, end) that hold the PIN. Reads memory that the
// sanitizers may have poisoned or call freed (freed blocks are what it is after).
__attribute__((no_sanitize("address", "thread"))) size_t count_pin(const unsigned char *start,
                                                                   const unsigned char *end)
{
    size_t found = 0;
    const size_t n = sizeof masked_pin;
    for (const unsigned char *p = start; p + n <= end; ++p) {
        if ((*p ^ MASK) != masked_pin[0])
            continue;
        size_t i = 1;
        while (i < n && (p[i] ^ MASK) == masked_pin[i])
            ++i;
        found += i == n;
    }
    return found;
}

// Scans every private writable mapping; the sanitizer's shadow (terabytes, of
// which almost nothing is backed) is left out by its size.
size_t count_pin_in_memory(std::string *where)
{
    FILE *maps = fopen("/proc/self/maps", "r");
    if (maps == nullptr)
        return 0;
    size_t found = 0;
    char line[512];
    while (fgets(line, sizeof line, maps) != nullptr) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        if (sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3)
            continue;
        if (perms[0] != 'r' || perms[1] != 'w' || end - start > (1ul << 30))
            continue;
        size_t here = count_pin(reinterpret_cast<const unsigned char *>(start),
                                reinterpret_cast<const unsigned char *>(end));
        if (here > 0) {
            found += here;
            *where += line;
        }
    }
    fclose(maps);
    return found;
}

// "L" + the PIN + ",OTk=", as hex for the server's queue.
std::string pin_command_hex(void);

std::string hex_of(const std::string &text)
{
    std::string hex;
    char two[3];
    for (unsigned char c : text) {
        snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}

// The exchange thread's handle stays open after the command came: what it
// keeps (its receive buffer, the TLS connection's) holds no copy.
TEST(PinMemory, KeptConnectionHoldsNoCopyOfTheCommand)
{
    link_test_setup();
    std::string hex = pin_command_hex();
    control_post("/queue", "{\"body_hex\": \"" + hex + "\"}");
    hex.assign(hex.size(), '0');
    link_context *context = test_context();
    HttpResponse response = {};
    ASSERT_TRUE(http_post_kept(context, &context->exchange_connection, "/vav/v1/exchange", "",
                               nullptr, &response, 20, false));
    EXPECT_EQ(response.size, 1 + sizeof masked_pin + 5);
    release_response_body(&response);
    ASSERT_NE(context->exchange_connection.curl, nullptr);

    std::string where;
    EXPECT_EQ(count_pin_in_memory(&where), 0u) << where;
    drop_kept_connections();
}

TEST(PinMemory, NoCopyOfThePinOutlivesTheCommand)
{
    link_test_setup();
    record_sleeps();
    test_context()->token_list_event = event_create(true, false);
    TokenRecord record = {};
    record.slot_id = 1;
    memset(record.token.label, ' ', 32);
    memcpy(record.token.label, "VAV-pas 42", 10);
    publish_token_list(test_context(), &record, 1);

    // "L" + PIN + ",OTk=" (card 99, in no reader): the command is received,
    // decoded and answered; a dropped connection then ends the pass.
    std::string hex = pin_command_hex();
    control_post("/queue", "{\"body_hex\": \"" + hex + "\"}");
    hex.assign(hex.size(), '0');
    control_post("/queue", R"({"fault": {"kind": "drop"}})");
    command_exchange_pass(test_context());

    std::string where;
    EXPECT_EQ(count_pin_in_memory(&where), 0u) << where;

    std::vector<std::string> sent = server_requests("/vav/v1/exchange");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(json_text(sent[1], "body"), "ECARD_NOT_PRESENT");

    publish_token_list(test_context(), nullptr, 0);
    handle_close(test_context()->token_list_event);
    test_context()->token_list_event = nullptr;
}

std::string pin_command_hex(void)
{
    std::string hex = hex_of("L");
    for (unsigned char c : masked_pin) {
        char two[3];
        snprintf(two, sizeof two, "%02x", c ^ MASK);
        hex += two;
    }
    return hex + hex_of(",OTk=");
}

} // namespace
