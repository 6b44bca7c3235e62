#pragma once
// Reading and writing Claude Code's settings.json without changing what the sync
// does not own. A number is kept as the text it was written in: a whole number
// too large for any machine type, or a decimal such as 1.10, would otherwise come
// back as another text (1.2345678901234568e+22, 1.1). Nesting is bounded before
// any tree is built, so a planted deep file costs one scan, never the stack.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quill::hooks {

// Deeper than this (objects and arrays counted together, the root being 1) no
// settings file a person writes goes.
inline constexpr std::size_t kMaxSettingsDepth = 64;

enum class SettingsReadError { TooDeep, Malformed };

// The deepest nesting of objects and arrays in a JSON text (string contents do
// not count); any text is scanned, valid or not, in one pass.
std::size_t json_nesting_depth(std::string_view text);

// The document, every number held as its source text (see `print_settings_text`).
// TooDeep when the text nests deeper than kMaxSettingsDepth, Malformed when it is
// not one JSON value.
std::expected<nlohmann::ordered_json, SettingsReadError> parse_settings_text(std::string_view text);

// The document pretty-printed with two-space indents, keys in document order,
// and numbers read by `parse_settings_text` written exactly as they were read.
// Throws nlohmann's exception for a string that is not UTF-8.
std::string print_settings_text(const nlohmann::ordered_json& document);

}  // namespace quill::hooks
