/*
 * Writes and reads the Touch's PSYCHE_DEAD report. Reading slices the id out of any surrounding
 * text, so the same parser serves a bare message and one wrapped in an event line.
 */
#include "live/spine/dead_report.h"

#include <algorithm>

#include "common/id_validate.h"

namespace quill::spine {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

std::string compose_psyche_dead(std::string_view psyche_id) {
    return std::string(PSYCHE_DEAD_PREFIX) + std::string(psyche_id);
}

std::optional<std::string_view> extract_psyche_dead_id(std::string_view text) {
    const auto at = text.find(PSYCHE_DEAD_PREFIX);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + PSYCHE_DEAD_PREFIX.size());
    // The earlier of the two cuts wins, and with neither the rest stays whole: "a-psyche</EVENT>"
    // gives "a-psyche".
    rest = rest.substr(0, std::min(rest.find('<'), rest.find('\n')));
    while (!rest.empty() && is_space(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
    if (!has_perch_id_chars(rest)) return std::nullopt;
    return rest;
}

}  // namespace quill::spine
