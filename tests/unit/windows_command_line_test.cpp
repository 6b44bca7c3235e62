// The command-line text a Windows child splits back into its arguments: each
// case is what the C runtime's splitter must read back as the one argument.
#include <gtest/gtest.h>

#include "platform/windows_command_line.h"

namespace quill::platform {
namespace {

TEST(WindowsCommandLine, QuotesOnlyWhatTheSplitterWouldBreak) {
    const std::pair<const char*, const char*> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {R"(C:\Program Files\x\)", R"("C:\Program Files\x\\")"},  // the closing quote must not be escaped
        {R"(C:\dir\file)", R"(C:\dir\file)"},                     // backslashes alone stay as they are
        {R"(say "hi")", R"("say \"hi\"")"},
        {R"(a\"b)", R"("a\\\"b")"},  // a backslash before a quote doubles, then the quote is escaped
        {R"(a\\)", R"(a\\)"},
        {"--message=x y", "\"--message=x y\""},
    };
    for (const auto& [arg, want] : cases) EXPECT_EQ(quote_windows_argument(arg), want) << arg;
}

TEST(WindowsCommandLine, JoinsWithSingleSpaces) {
    EXPECT_EQ(windows_command_line({"C:\\bin\\claude.exe", "-p", "two words", ""}),
              "C:\\bin\\claude.exe -p \"two words\" \"\"");
}

// The interpreter's own characters stay text only inside quotes: every part is
// quoted, whatever it holds, and the whole is wrapped once more for /s.
TEST(WindowsCommandLine, BatchScriptLineQuotesEveryPart) {
    const auto line = batch_command_line(R"(C:\npm\claude.cmd)", {"-p", "Bash(git log:*) & more", R"(C:\dir\)", ""});
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(*line, R"(""C:\npm\claude.cmd" "-p" "Bash(git log:*) & more" "C:\dir\\" """)");
}

TEST(WindowsCommandLine, BatchScriptRefusesWhatTheInterpreterWouldChange) {
    const char* unsafe[] = {"100%", "%PATH%", "say \"hi\"", "two\nlines", "cr\r"};
    for (const char* arg : unsafe) {
        const auto line = batch_command_line(R"(C:\npm\claude.cmd)", {"ok", arg});
        ASSERT_FALSE(line) << arg;
        EXPECT_NE(line.error().find("argument 2"), std::string::npos) << line.error();
    }
    EXPECT_FALSE(batch_command_line(R"(C:\50%\claude.cmd)", {}));
    EXPECT_TRUE(batch_command_line(R"(C:\npm\claude.cmd)", {"^!<>|()"}));
}

}  // namespace
}  // namespace quill::platform
