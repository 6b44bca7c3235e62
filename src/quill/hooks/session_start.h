#pragma once
// The SessionStart hook (`plugin-session-start`): wires a starting session into
// the system, in a fixed order, every step best effort:
//  1. exports the running executable as QUILL and LIVE to the environment file;
//  2. reads the hook input once;
//  3. exports QUILL_SESSION_ID, takes the prior session id the perch record still
//     holds, then points that record at the new session;
//  4. moves the exports to the newest installed version and mirrors them into
//     settings.json (the trampoline, then the settings sync);
//  5. prints the session's context: after /clear or /compact the re-orientation
//     block (and, for a live agent, the forced echo-commune request), otherwise
//     the session-resume context.
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::hooks {

// Step 1; true when the file was opened and both lines handed to it.
bool write_env_vars();

// "clear" or "compact" when the input asks for re-orientation: no agent_type,
// CLAUDE_CODE_TEAM_NAME unset, and `source` exactly one of the two.
std::optional<std::string> reorientation_source(std::string_view input);

// The perch to re-orient, found without writing: by QUILL_SESSION_ID, else by
// the parent Claude process.
std::optional<std::string> resolve_agent_id_for_reorientation(const StateDir& state);

// Prints the re-orientation block (and sends the request of a live agent) when
// the input asks for it; true when it printed.
// The state directory is opened only then.
bool inject_reorientation_if_needed(const OpenStateDir& open_state, std::string_view input,
                                    const std::optional<std::string>& prior_session_id);

void run_session_start(const OpenStateDir& open_state);

}  // namespace quill::hooks
