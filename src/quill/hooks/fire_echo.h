#pragma once
// The forced echo-commune request of a live agent's session start: after /clear
// or /compact, the psyche is asked to summarise the session that just ended,
// named by the session id its perch record held before the start moved it on.
// Fire and return: nothing here waits for the psyche, and no failure of the
// request ends the hook.
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::hooks {

// Exactly 36 bytes, '-' at 8, 13, 18 and 23, ASCII hex digits (any case) elsewhere.
bool is_claude_uuid_shape(std::string_view text);

// FIRE_ECHO_COMMUNE_NOW_PREFIX + prior + " forward_to_self=true source=" + token;
// nothing when `prior_uuid` is not of the Claude session id shape.
std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid, std::string_view source_token);

// The session id that the session's perch record (found by the parent Claude
// process only, which writes nothing) still holds; nothing when there is no such
// perch or its record holds none.
std::optional<std::string> prior_session_id_of_parent_perch(const StateDir& state);

// Validates, builds and delivers the request to "<self_id>-psyche" from `self_id`;
// a malformed prior id prints "[FIRE-EC] malformed prior_session, skipping".
void dispatch_fire_echo_commune(const StateDir& state, std::string_view self_id, std::string_view prior_uuid,
                                std::string_view source_token);

}  // namespace quill::hooks
