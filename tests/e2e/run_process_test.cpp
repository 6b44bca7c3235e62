// The shared child-process helper: input, output, environment, exit codes and
// the time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "support/run_process.h"

namespace quill::test {
namespace {

TEST(RunProcess, FeedsInputAndCapturesBothStreams) {
    // The shell copies its input through `cat`, writes one line to the error stream, then exits 3,
    // so one run checks input, both outputs and the exit code together.
    const auto r = run({"sh", "-c", "cat; echo oops >&2; exit 3"}, "line one\nline two\n");
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, "oops\n");
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, LargeInputAndOutputDoNotDeadlock) {
    // 1 << 20 is 1,048,576 bytes, more than a usual pipe buffer: writing all input before reading
    // any output would leave parent and `cat` blocked on each other.
    const std::string big(1 << 20, 'x');
    const auto r = run({"cat"}, big);
    EXPECT_EQ(r.out.size(), big.size());
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProcess, ExtraEnvironmentOverridesAndAdds) {
    const auto r = run({"sh", "-c", "printf '%s|%s' \"$HOME\" \"$QUILL_TEST_EXTRA\""}, {},
                       {{"HOME", "/nowhere"}, {"QUILL_TEST_EXTRA", "yes"}});
    EXPECT_EQ(r.out, "/nowhere|yes");
}

TEST(RunProcess, ChildThatIgnoresItsInputStillFinishes) {
    // `true` exits without reading, so the megabyte of input must not hang or fail the run.
    const auto r = run({"true"}, std::string(1 << 20, 'x'));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, TimeLimitKillsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    // `exec` makes sleep the child itself, so the kill ends the process holding the output pipe.
    const auto r = run({"sh", "-c", "echo started; exec sleep 60"}, {}, {}, std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timed_out);
    // Signal 9 is SIGKILL; a killed child reports 128 plus its signal number.
    EXPECT_EQ(r.exit_code, 128 + 9);
    EXPECT_EQ(r.out, "started\n");
    // Well under the 60 s sleep, proving the limit cut it short.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

TEST(RunProcess, MissingProgramReports127) {
    // 127 follows the shell convention for a program that cannot be run.
    const auto r = run({"/nonexistent/program"});
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_FALSE(r.err.empty());
}

}  // namespace
}  // namespace quill::test
