// The real binary: help and version on standard output with exit 0, parse
// failures on standard error with exit 1 and nothing on standard output.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/build_version.h"
#include "support/help_text.h"
#include "support/run_process.h"

namespace quill {
namespace {

// Runs the built binary with `words` as its arguments and returns what test::run captured.
test::RunResult quill(std::vector<std::string> words) {
    // The binary's path goes first so it becomes the program name and `words` follow it as
    // arguments.
    words.insert(words.begin(), QUILL_BIN);
    return test::run(words);
}

TEST(CliE2E, BareCallShowsRootHelp) {
    const auto r = quill({});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Carrier quill messaging for Claude Code\n")) << r.out;
    // The command names listed under the "Commands" heading are compared in order, so adding,
    // removing or reordering a command changes this list.
    EXPECT_EQ(test::help_names(r.out, "Commands"),
              (std::vector<std::string>{"setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session",
                                        "gsd-setup", "reboot", "session-resume", "plugin-session-start", "live",
                                        "new-alarm", "list-working", "doctor", "help"}));
}

TEST(CliE2E, Version) {
    // The long and the short flag must give the same line.
    for (const char* flag : {"--version", "-V"}) {
        const auto r = quill({flag});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "quill " + test::build_version() + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(CliE2E, LiveAloneShowsLiveHelp) {
    const auto r = quill({"live"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Live agent subcommands\n")) << r.out;
    const auto names = test::help_names(r.out, "Commands");
    // Only the count and the two ends are pinned; names in between may change.
    ASSERT_EQ(names.size(), 16u);
    EXPECT_EQ(names.front(), "start");
    EXPECT_EQ(names.back(), "help");
}

TEST(CliE2E, HelpRequestsGoToStandardOutput) {
    // Each line reaches help another way: a root flag, the help command with a path, a
    // subcommand's short flag, a hidden command, and help as a live subcommand.
    const std::vector<std::vector<std::string>> lines = {
        {"--help"}, {"help", "live", "fork"}, {"poll", "-h"}, {"_psyche-wrapper", "--help"}, {"live", "help"}};
    for (const auto& words : lines) {
        const auto r = quill(words);
        EXPECT_EQ(r.exit_code, 0) << words.front();
        EXPECT_EQ(r.err, "") << words.front();
        // Searching with the leading newline requires the usage line to follow at least one
        // earlier line.
        EXPECT_NE(r.out.find("\nUsage: quill"), std::string::npos) << r.out;
    }
}

// The cases cover an unknown command, a missing argument, an extra argument, a negative and a
// fractional number, an unknown flag and a flag missing its value.
TEST(CliE2E, ParseFailuresGoToStandardErrorWithExitOne) {
    const std::vector<std::vector<std::string>> lines = {
        {"bogus"}, {"poll"}, {"whoami", "extra"}, {"live", "pulse-wait", "-5"}, {"live", "pulse-wait", "1.5"},
        {"live", "timed-pulse", "a", "+1h", "x"}, {"poll", "x", "--bogus"}, {"live", "fork", "a", "b", "--period"}};
    for (const auto& words : lines) {
        const auto r = quill(words);
        EXPECT_EQ(r.exit_code, 1) << words.front();
        EXPECT_EQ(r.out, "") << words.front();
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_FALSE(r.timed_out);
    }
}

}  // namespace
}  // namespace quill
