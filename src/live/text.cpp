#include "live/text.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/id_validate.h"

namespace quill::live {
namespace {

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The code point that exactly the bytes of `s` encode (all white-space characters are at
// most three bytes long, so longer or malformed forms never count as space).
std::optional<char32_t> decode(std::string_view s) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.size() == 1 && b(0) < 0x80) return b(0);
    if (s.size() == 2 && (b(0) & 0xE0) == 0xC0 && (b(1) & 0xC0) == 0x80)
        return static_cast<char32_t>(((b(0) & 0x1F) << 6) | (b(1) & 0x3F));
    if (s.size() == 3 && (b(0) & 0xF0) == 0xE0 && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
        return static_cast<char32_t>(((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F));
    return std::nullopt;
}

// Byte length of a white-space character at the start of `s`, 0 when there is none.
std::size_t space_at_start(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (auto c = decode(s.substr(0, len)); c && is_unicode_space(*c)) return len;
    return 0;
}

// Byte length of a white-space character at the end of `s`, 0 when there is none.
std::size_t space_at_end(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (auto c = decode(s.substr(s.size() - len)); c && is_unicode_space(*c)) return len;
    return 0;
}

}  // namespace

std::string_view trim_start(std::string_view text) {
    while (std::size_t n = space_at_start(text)) text.remove_prefix(n);
    return text;
}

std::string_view trim_end(std::string_view text) {
    while (std::size_t n = space_at_end(text)) text.remove_suffix(n);
    return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::expected<void, std::string> check_agent_id(std::string_view id) {
    if (validate_agent_id(id)) return {};
    return std::unexpected(fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", id));
}

}  // namespace quill::live
