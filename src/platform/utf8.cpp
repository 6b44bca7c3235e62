/*
 * Checks and repairs UTF-8 by walking the text with seq_len, which checks one sequence's lead
 * byte, its length and its continuation bytes. is_valid stops at the first ill-formed position.
 * lossy copies each well-formed sequence and, at each ill-formed position, writes U+FFFD and moves
 * ahead by one byte.
 */
#include "platform/utf8.h"

namespace quill::utf8 {
namespace {

// Length of the well-formed sequence starting at s[i], or 0 when ill-formed.
std::size_t seq_len(std::string_view s, std::size_t i) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    // The narrowed second-byte bounds reject overlong forms (E0 80), surrogates (ED A0) and values
    // above U+10FFFF (F4 90).
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) n = 2;
    else if (c == 0xE0) { n = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) n = 3;
    else if (c == 0xED) { n = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) n = 3;
    else if (c == 0xF0) { n = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) n = 4;
    else if (c == 0xF4) { n = 4; hi = 0x8F; }
    else return 0;
    if (i + n > s.size()) return 0;
    if (b(i + 1) < lo || b(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

bool is_valid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = seq_len(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t n = seq_len(s, i);
        if (n == 0) {
            // Because it moves ahead one byte at a time, the truncated sequence E2 82 followed by
            // 'A' becomes two U+FFFD and then 'A'.
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace quill::utf8
