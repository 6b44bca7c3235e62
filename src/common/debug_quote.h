#pragma once
// A text in double quotes with backslash escapes for quotes, backslashes and
// control characters, so a diagnostic that shows it always stays on one line.
#include <string>
#include <string_view>

namespace quill {

std::string debug_quote(std::string_view text);

}  // namespace quill
