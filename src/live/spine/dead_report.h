#pragma once
// The report by which the Touch tells the Spine that a psyche's wrapper is dead:
// the plain message text "PSYCHE_DEAD: <psyche perch id>", met by the Spine either
// bare or inside the event line its listener shows.
#include <optional>
#include <string>
#include <string_view>

namespace quill::spine {

inline constexpr std::string_view PSYCHE_DEAD_PREFIX = "PSYCHE_DEAD: ";

// "PSYCHE_DEAD: <psyche_id>", nothing after the id.
std::string compose_psyche_dead(std::string_view psyche_id);

// The id after the first "PSYCHE_DEAD: " (exact bytes), cut at the first '<' or
// line feed, trimmed of white space; nothing when the marker is missing or the id
// is empty or holds anything but ASCII letters, digits, '-' and '_'. Only the first
// marker is looked at. The result is a slice of `text`.
std::optional<std::string_view> extract_psyche_dead_id(std::string_view text);

}  // namespace quill::spine
