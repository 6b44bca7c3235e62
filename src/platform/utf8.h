#pragma once
// UTF-8 checks shared by the readers of frames, records and environment values.
// Pure functions; they sit in the lowest layer because the environment readers
// here need them, and every layer above uses this one copy.
#include <string>
#include <string_view>

namespace quill::utf8 {

// True when `s` is well-formed UTF-8 (no overlongs, no surrogates, max U+10FFFF).
bool is_valid(std::string_view s);

// `s` with every ill-formed byte sequence replaced by U+FFFD.
std::string lossy(std::string_view s);

}  // namespace quill::utf8
