#pragma once
// The agent a live command acts on: the SELF_ID given, else the calling session's
// own perch, found by reading only (a lookup from a command never rewrites a
// record or the session cache).
#include <expected>
#include <optional>
#include <string>

#include "common/state_dir.h"

namespace quill::live {

// The first self-perch whose record carries QUILL_SESSION_ID, else the one whose
// recorded parent is this process's Claude ancestor; nothing when neither matches.
std::optional<std::string> find_own_perch_read_only(const StateDir& state);

// `given` when it passes the agent-id rule (else the live id text); without it,
// find_own_perch_read_only() or the error "no live agent for this session (pass SELF_ID)".
// The state directory is opened only when no SELF_ID is given.
std::expected<std::string, std::string> resolve_self_id(const OpenStateDir& open_state,
                                                        const std::optional<std::string>& given);

}  // namespace quill::live
