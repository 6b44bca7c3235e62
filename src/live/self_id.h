#pragma once
// The agent a live command acts on: the SELF_ID given, else the calling session's
// own perch, found by reading only (a lookup from a command never rewrites a
// record or the session cache).
#include <expected>
#include <optional>
#include <string>

namespace quill::live {

// The first self-perch whose record carries QUILL_SESSION_ID, else the one whose
// recorded parent is this process's Claude ancestor; nothing when neither matches.
std::optional<std::string> find_own_perch_read_only();

// `given` when it passes the agent-id rule (else the live id text); without it,
// find_own_perch_read_only() or the error "no live agent for this session (pass SELF_ID)".
std::expected<std::string, std::string> resolve_self_id(const std::optional<std::string>& given);

}  // namespace quill::live
