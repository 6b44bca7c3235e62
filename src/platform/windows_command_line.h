#pragma once
// Windows hands a child one command-line text, which the child's C runtime splits
// back into arguments. These build that text so each argument arrives unchanged.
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

}  // namespace quill::platform
