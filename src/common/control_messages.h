#pragma once
// Control messages that travel as message text between the program's own
// processes. The sender and the receiver share these definitions so that the
// two can never drift apart.
#include <string_view>

namespace quill {

// "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=<bool> source=<token>":
// sent by a live agent's session start to its psyche after /clear or /compact.
inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

}  // namespace quill
