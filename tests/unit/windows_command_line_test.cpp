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

}  // namespace
}  // namespace quill::platform
