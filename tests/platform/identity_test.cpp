/*
 * Checks uuid_create_text, which writes a fresh UUID as text into the caller's buffer and reports
 * through its third argument the call that failed, leaving it null on success.
 */
#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>

TEST(ClientIdentity, EachStartMakesANewTimeBasedUuid)
{
    // 36 characters of the 8-4-4-4-12 form plus the terminator.
    char first[37];
    char second[37];
    const wchar_t *failed_call = L"unset";
    ASSERT_EQ(uuid_create_text(first, sizeof first, &failed_call), 0u);
    EXPECT_EQ(failed_call, nullptr);
    ASSERT_EQ(uuid_create_text(second, sizeof second, &failed_call), 0u);

    // Version 1 (time-based), lower-case hexadecimal. The variant is not
    // checked: Wine's UuidCreateSequential sets it in its own way.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(first, form)) << first;
    EXPECT_TRUE(std::regex_match(second, form)) << second;
    EXPECT_STRNE(first, second);
}

TEST(ClientIdentity, TextIsCutToTheBuffer)
{
    // Nine bytes hold eight characters and the terminator, so the text is cut after its first
    // group; the 'z' fill shows that a terminator was written.
    char text[9];
    memset(text, 'z', sizeof text);
    const wchar_t *failed_call = nullptr;
    ASSERT_EQ(uuid_create_text(text, sizeof text, &failed_call), 0u);
    EXPECT_EQ(strlen(text), 8u);
}
