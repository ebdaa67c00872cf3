// The allocation fault hook that every subsystem's failure tests lean on.
#include "platform/alloc.h"
#include <gtest/gtest.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

struct settings_like {
    int value;
};

TEST(AllocFaultHook, CountsDownThenFailsUntilReset)
{
    alloc_fail_after(2);
    void *a = vav_malloc(8);
    void *b = vav_realloc(nullptr, 8); // realloc counts as well
    errno = 0;
    void *c = vav_malloc(8);
    int c_errno = errno;
    void *d = vav_malloc(8);
    alloc_fail_never();
    void *e = vav_malloc(8);

    EXPECT_NE(nullptr, a);
    EXPECT_NE(nullptr, b);
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(ENOMEM, c_errno);
    EXPECT_EQ(nullptr, d);
    EXPECT_NE(nullptr, e);
    free(a);
    free(b);
    free(e);

    // A negative count switches the hook off, like alloc_fail_never.
    alloc_fail_after(-5);
    void *f = vav_malloc(1);
    EXPECT_NE(nullptr, f);
    free(f);
}

// One failure among successes, as the allocation torture uses it; every kind
// of allocation counts towards it and towards alloc_calls.
TEST(AllocFaultHook, FailOnlyFailsExactlyOneCall)
{
    int64_t before = alloc_calls();
    alloc_fail_only(2);
    void *a = vav_calloc(2, 4);
    char *b = vav_strdup("pin");
    errno = 0;
    settings_like *c = vav_new<settings_like>(7);
    int c_errno = errno;
    void *d = vav_malloc(8);
    alloc_fail_never();

    EXPECT_EQ(alloc_calls() - before, 4);
    ASSERT_NE(nullptr, a);
    EXPECT_EQ(0, memcmp(a, "\0\0\0\0\0\0\0\0", 8));
    EXPECT_STREQ("pin", b);
    EXPECT_EQ(nullptr, c);
    EXPECT_EQ(ENOMEM, c_errno);
    EXPECT_NE(nullptr, d);
    free(a);
    free(b);
    free(d);

    settings_like *e = vav_new<settings_like>(7);
    ASSERT_NE(nullptr, e);
    EXPECT_EQ(7, e->value);
    vav_delete(e);
}

TEST(AllocFaultHook, FailedReallocKeepsTheOldBlock)
{
    char *block = static_cast<char *>(vav_malloc(4));
    ASSERT_NE(nullptr, block);
    memcpy(block, "abc", 4);
    alloc_fail_after(0);
    void *grown = vav_realloc(block, 4096);
    alloc_fail_never();
    EXPECT_EQ(nullptr, grown);
    EXPECT_STREQ("abc", block); // still ours, still intact
    free(block);
}

} // namespace
