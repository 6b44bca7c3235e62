#pragma once
// Windows hands a child one command-line text, which the child's C runtime splits
// back into arguments. These build that text so each argument arrives unchanged.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform {

// One argument as the splitter reads it back: bare when it has no blank and no
// quote and is not empty; otherwise in quotes, with the backslashes before a
// quote (or before the closing quote) doubled and each inner quote escaped.
std::string quote_windows_argument(std::string_view arg);

// The arguments quoted and joined by single spaces.
std::string windows_command_line(const std::vector<std::string>& argv);

// What follows `cmd.exe /d /v:off /s /c ` to run the batch script `script` with
// `args`: the whole in one outer pair of quotes (which /s takes away), the
// script and each argument in quotes of their own, so the interpreter reads
// & | < > ( ) ^ and blanks as text and the script's %* hands each argument on
// whole. A quote, a percent sign (expanded as %NAME% even inside quotes) or a
// line break cannot pass through the interpreter unchanged: such a script path
// or argument is refused with a message naming it.
std::expected<std::string, std::string> batch_command_line(std::string_view script,
                                                           const std::vector<std::string>& args);

}  // namespace quill::platform
