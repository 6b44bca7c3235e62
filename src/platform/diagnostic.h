#pragma once
// Diagnostics: every line this program writes for a person on standard error
// goes through `say`, so each is one whole line and none can fail its caller.
#include <string_view>

namespace quill::platform {

// Writes `line` and a line feed on standard error in one write where it can (so
// lines of concurrent processes do not interleave) and flushes. Never throws: a
// standard error that is gone must not stand between a caller and what it does
// after reporting (putting a message back, ending cleanly).
void say(std::string_view line) noexcept;

}  // namespace quill::platform
