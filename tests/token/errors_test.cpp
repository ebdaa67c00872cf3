// Names of Cryptoki return values and the two reporters of failed calls.
#include "events/message_ids.h"
#include "tests/support/events_capture.h"
#include "token/cryptoki_errors.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>

// Each wide character is cast to char, which keeps the ASCII names intact for comparison with the
// narrow ones.
static std::string narrow_of(const wchar_t *wide)
{
    std::string out;
    for (; *wide != L'\0'; wide++)
        out += static_cast<char>(*wide);
    return out;
}

TEST(CryptokiErrorNames, KnownAndUnknownValuesInBothWidths)
{
    struct Case {
        uint32_t rv;
        const char *name;
    };
    // An unknown value is named "Unknown Cryptoki error: 0x" followed by eight uppercase hex
    // digits.
    const Case cases[] = {
        {0x00000000, "CKR_OK"},
        {0x000000A0, "CKR_PIN_INCORRECT"},
        {0x000000E1, "CKR_TOKEN_NOT_RECOGNIZED"},
        {0x00000150, "CKR_BUFFER_TOO_SMALL"},
        {0x00000191, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
        {0x000001A1, "CKR_MUTEX_NOT_LOCKED"},
        // CKR_CANCEL, a gap in the table, the first value above it, vendor codes.
        {0x00000001, "Unknown Cryptoki error: 0x00000001"},
        {0x00000004, "Unknown Cryptoki error: 0x00000004"},
        {0x000001A2, "Unknown Cryptoki error: 0x000001A2"},
        {0x80000001, "Unknown Cryptoki error: 0x80000001"},
        {0xFFFFFFFF, "Unknown Cryptoki error: 0xFFFFFFFF"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(cryptoki_error_name(c.rv), c.name);
        EXPECT_EQ(narrow_of(cryptoki_error_name_w(c.rv)), c.name);
    }
}

TEST(CryptokiErrorNames, ExactlyTheEightyThreeStandardValuesHaveDistinctNames)
{
    std::set<std::string> names;
    int known = 0;
    // The scan covers 0 to 0x1000 inclusive, 4097 values, so names above that range are not
    // counted. rfind at position 0 is a prefix test.
    for (uint32_t rv = 0; rv <= 0x1000; rv++) {
        std::string narrow = cryptoki_error_name(rv);
        std::string wide = narrow_of(cryptoki_error_name_w(rv));
        ASSERT_EQ(narrow, wide) << rv;
        if (narrow.rfind("Unknown", 0) == 0)
            continue;
        known++;
        EXPECT_EQ(narrow.rfind("CKR_", 0), 0u) << narrow;
        names.insert(narrow);
    }
    EXPECT_EQ(known, 83);
    EXPECT_EQ(names.size(), 83u);
}

// Both worker threads name unknown codes at the same time: each must get its
// own text back intact.
TEST(CryptokiErrorNames, UnknownTextsOfTwoThreadsDoNotMix)
{
    // Atomic because both threads may increment it.
    std::atomic<int> bad{0};
    // The two bases keep the threads' codes disjoint, so each expected text can only come from its
    // own thread.
    auto worker = [&bad](uint32_t base) {
        for (uint32_t i = 0; i < 20000; i++) {
            uint32_t rv = base + i;
            const char *narrow = cryptoki_error_name(rv);
            const wchar_t *wide = cryptoki_error_name_w(rv);
            char want[64];
            snprintf(want, sizeof want, "Unknown Cryptoki error: 0x%08X", rv);
            // Yielding before the check gives the other thread time to name its own code. That
            // code would show up here if the returned text lived in storage both threads share.
            std::this_thread::yield();
            if (std::string(narrow) != want || narrow_of(wide) != want)
                bad++;
        }
    };
    std::thread a(worker, 0x80000000u);
    std::thread b(worker, 0x90000000u);
    a.join();
    b.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(CryptokiReporters, ReportOnlyFailuresWithTheCallAndTheValueName)
{
    events_begin();
    // CKR_OK is no failure: both reporters return true for it, and the final check shows they
    // write no event.
    bool ok_error = report_cryptoki_error("C_Login()", CKR_OK);
    bool ok_warning = report_cryptoki_warning("C_Login()", CKR_OK);
    bool error = report_cryptoki_error("C_Login()", CKR_PIN_INCORRECT);
    bool warning = report_cryptoki_warning("C_GetTokenInfo()", 0x80000001);
    std::string events = events_end();

    EXPECT_TRUE(ok_error);
    EXPECT_TRUE(ok_warning);
    EXPECT_FALSE(error);
    EXPECT_FALSE(warning);
    // Under Wine the events cannot be read back, so only the return values are checked there.
    if (!events_observable())
        return;
    // With no inserts, every MSG_CRYPTOKI_ERROR line counts, so exactly one error event was
    // written.
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR, {}), 1) << events;
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_ERROR, {"C_Login()", "CKR_PIN_INCORRECT"}), 1)
        << events;
    EXPECT_EQ(count_events(events, MSG_CRYPTOKI_WARNING,
                           {"C_GetTokenInfo()", "Unknown Cryptoki error: 0x80000001"}),
              1)
        << events;
    EXPECT_EQ(events.find("CKR_OK"), std::string::npos) << events;
}
