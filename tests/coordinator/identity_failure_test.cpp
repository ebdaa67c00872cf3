// A start whose client identity cannot be made: the Coordinator reports it and
// returns the failure that every set-up failure returns, so that the service
// manager sees the run end with an error, instead of the process ending on a
// console line. The identity call fails through a stand-in for the platform's
// UUID maker (this test's own program only).
#include "coordinator/coordinator.h"
#include "platform/uuid.h"
#include "tests/support/events_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

uint32_t uuid_create_text(char *text, size_t cap, const wchar_t **failed_call)
{
    if (cap > 0)
        text[0] = '\0';
    *failed_call = L"uuid_generate_time";
    errno = EIO;
    return EIO;
}

namespace
{

TEST(IdentityFailure, EndsTheRunWithItsEventAndAFailure)
{
    char folder[] = "/tmp/vav-identity-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/veskanvav.conf";
    FILE *file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    // Nothing listens there: had the run gone on, the final post would fail.
    fputs("BaseURL=https://127.0.0.1:9\nProxyURL=-\n", file);
    fclose(file);
    setenv("VESKANVAV_CONFIG", path.c_str(), 1);

    os_handle *stop = event_create(true, true);
    events_begin();
#if defined(__SANITIZE_ADDRESS__)
    // What the Coordinator shares with its threads lives until the process
    // ends, also after a failed start.
    __lsan_disable();
#endif
    int result = run_coordinator(&stop);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_enable();
#endif
    std::string events = events_end();
    handle_close(stop);
    unsetenv("VESKANVAV_CONFIG");
    remove(path.c_str());
    rmdir(folder);

    EXPECT_EQ(result, 1);
    if (events_observable()) {
        EXPECT_THAT(event_ids(events), testing::ElementsAre("0xCF000133")) << events;
    }
}

} // namespace
