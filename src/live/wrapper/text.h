#pragma once
// Small text rules the wrapper's classifiers share: ASCII-only case folding (byte
// offsets never move) and white-space trimming.
#include <string>
#include <string_view>

namespace quill::wrapper {

std::string ascii_lower(std::string_view text);
bool is_space(char c);
std::string_view trim(std::string_view text);
// True when `text` begins with `prefix`, ASCII letter case ignored.
bool starts_with_ci(std::string_view text, std::string_view prefix);

}  // namespace quill::wrapper
