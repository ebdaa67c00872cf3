// process_run: a real child for each case (coreutils and the system shell).
#include "platform/os_error.h"
#include "platform/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace
{

struct run_result {
    bool ran;
    int exit_code;
    std::string output;
    uint32_t error;
};

run_result run(const char *program, std::vector<const char *> arguments, size_t cap = 256)
{
    arguments.push_back(nullptr);
    std::vector<char> output(cap, 'x');
    run_result result = {false, -1, "", 0};
    result.ran = process_run(program, arguments.data(), output.data(), cap, &result.exit_code);
    result.error = result.ran ? 0 : os_last_error();
    result.output = output.data();
    return result;
}

} // namespace

// Each argument reaches the program as one word, untouched: no shell splits,
// expands or runs anything in it.
TEST(ProcessRun, ArgumentsReachTheProgramAsGiven)
{
    run_result r = run("printf", {"%s|", "a b", "$HOME", "x;touch /tmp/no", "*", "", "'q\""});
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "a b|$HOME|x;touch /tmp/no|*||'q\"|");
}

TEST(ProcessRun, ExitCodeIsReturnedNotAFailure)
{
    struct {
        const char *script;
        int exit_code;
    } const cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 127", 127},
        {"kill -KILL $$", 128 + 9}, // ended by a signal
    };
    for (const auto &c : cases) {
        run_result r = run("sh", {"-c", c.script});
        ASSERT_TRUE(r.ran) << c.script;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    }
}

// Standard output only, cut to the buffer; a program that writes far more
// than a pipe holds still runs to its end instead of blocking.
TEST(ProcessRun, OutputIsCapturedAndCut)
{
    run_result r = run("sh", {"-c", "echo out; echo err >&2; exit 2"});
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "out\n");

    r = run("seq", {"1", "200000"}, 8);
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "1\n2\n3\n4");
}

TEST(ProcessRun, ProgramThatCannotStartIsAFailure)
{
    struct {
        const char *program;
        uint32_t error;
    } const cases[] = {
        {"veskanvav-no-such-program", ENOENT}, // looked up in PATH
        {"/nonexistent/systemctl", ENOENT},
        {"/etc", EACCES}, // not a program
    };
    for (const auto &c : cases) {
        run_result r = run(c.program, {"is-active"});
        EXPECT_FALSE(r.ran) << c.program;
        EXPECT_EQ(r.error, c.error) << c.program;
        EXPECT_EQ(r.output, "") << c.program;
    }
}

TEST(ProcessRun, TooManyArgumentsAreRefused)
{
    std::vector<const char *> arguments(PROCESS_MAX_ARGUMENTS, "x");
    run_result r = run("true", arguments); // the most it takes
    ASSERT_TRUE(r.ran);
    EXPECT_EQ(r.exit_code, 0);
    arguments.push_back("x");
    r = run("true", arguments);
    EXPECT_FALSE(r.ran);
    EXPECT_EQ(r.error, static_cast<uint32_t>(E2BIG));
}

// Without an output buffer the program writes where this process does.
TEST(ProcessRun, WithoutBufferTheProgramKeepsOurOutput)
{
    const char *arguments[] = {"-c", "echo inherited", nullptr};
    int exit_code = -1;
    testing::internal::CaptureStdout();
    bool ran = process_run("sh", arguments, nullptr, 0, &exit_code);
    std::string seen = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ran);
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(seen, "inherited\n");
}
