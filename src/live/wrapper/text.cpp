/*
 * ASCII-only text helpers: case folding that changes only A-Z, so byte lengths never move,
 * whitespace trimming on views, and a case-blind prefix test.
 */
#include "live/wrapper/text.h"

namespace quill::wrapper {

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result is a view into the caller's text and lives only as long as that text does.
std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
    // The size is checked first, so a shorter text is false: "Init" matches the prefix "INIT", but
    // "IN" does not.
    return text.size() >= prefix.size() && ascii_lower(text.substr(0, prefix.size())) == ascii_lower(prefix);
}

}  // namespace quill::wrapper
