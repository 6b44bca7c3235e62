#pragma once
// Small text rules shared by the live commands: white space as Unicode defines it,
// and the agent-id check with the wording the live commands print.
#include <expected>
#include <string>
#include <string_view>

namespace quill::live {

// `text` without the Unicode white space at its start / end / both ends (ASCII
// blanks and line ends, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000). Bytes that are not well-formed UTF-8 are never removed.
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim(std::string_view text);

// "invalid agent_id '<id>': must match [A-Za-z0-9_-]{1,64}" unless `id` is an agent id.
std::expected<void, std::string> check_agent_id(std::string_view id);

}  // namespace quill::live
