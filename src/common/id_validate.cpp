/*
 * Byte-by-byte ASCII tests for agent ids, perch ids and session ids, with no locale involved;
 * is_valid_perch_id builds on validate_agent_id.
 */
#include "common/id_validate.h"

namespace quill {
namespace {

bool is_id_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

constexpr std::string_view kPsycheSuffix = "-psyche";

}  // namespace

std::expected<void, std::string> validate_agent_id(std::string_view id) {
    // For example, a 64-byte id passes and a 65-byte one fails.
    if (id.empty() || id.size() > 64) return std::unexpected(std::string(id));
    for (char c : id)
        if (!is_id_char(c)) return std::unexpected(std::string(id));
    return {};
}

bool has_perch_id_chars(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!is_id_char(c)) return false;
    return true;
}

bool is_valid_perch_id(std::string_view id) {
    if (validate_agent_id(id)) return true;
    // For example, 63 id bytes plus "-psyche" (70 bytes) fail the first test but pass here on the
    // 63-byte stem; "-psyche" alone fails the size check.
    if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix))
        return validate_agent_id(id.substr(0, id.size() - kPsycheSuffix.size())).has_value();
    return false;
}

bool is_uuid_shape(std::string_view text) {
    const auto is_hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Dashes at positions 8, 13, 18 and 23 give the 8-4-4-4-12 groups; hex digits may be upper
        // or lower case.
        const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash_place ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

}  // namespace quill
