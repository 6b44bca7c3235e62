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
    if (id.size() > kPsycheSuffix.size() && id.ends_with(kPsycheSuffix))
        return validate_agent_id(id.substr(0, id.size() - kPsycheSuffix.size())).has_value();
    return false;
}

}  // namespace quill
