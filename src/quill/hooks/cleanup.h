#pragma once
// Session cleanup (SessionEnd, and `cleanup-session [SESSION_ID]`): tears down the
// perches whose record carries the session's id. Their processes are ended (only
// while the recorded pid still runs this program), working perches are removed,
// every other kind is soft-stopped, and psyche perches are left alone so that a
// live agent's psyche outlives the session. A folder whose record does not read
// is removed only when its spool holds no waiting message; otherwise it is
// soft-stopped, so cleanup never deletes a message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"
#include "common/types.h"

namespace quill::hooks {

// `"session_id":"<id>"`, the raw text the compact record holds for that session.
std::string session_match_pattern(std::string_view session_id);

enum class FolderAction { Leave, Remove, SoftStop };

struct CleanupPlan {
    FolderAction folder = FolderAction::Leave;
    std::optional<std::uint32_t> kill;  // a pid that may be signalled
    bool report = false;                // print the status line
};

// What to do with a matched perch folder, from its record (nothing when it does
// not read) and whether its spool still holds a waiting message. Pids 0, 1, the
// caller's own and values above the largest process id are never signalled.
CleanupPlan plan_cleanup(const std::optional<InfoJson>& record, bool spool_has_pending, std::uint32_t own_pid);

// ESC "[36m" + symbol + " " + text + ESC "[0m" + "\n", as one write to standard error.
void print_status_line(std::string_view symbol, std::string_view text);

// The session id to clean: the argument, else QUILL_SESSION_ID, else the host's
// CLAUDE_CODE_SESSION_ID (what a SessionEnd hook has), else a stamp that no record
// holds (empty values count as absent).
std::string cleanup_session_id(const std::optional<std::string>& argument);

void run_cleanup(const OpenStateDir& open_state, const std::optional<std::string>& session_id);

// Whether a SessionEnd hook input ends the session for good. At /clear the host
// ends the old session and at once starts a new one in the same process: the
// perch and its listener belong to the conversation that goes on, and the
// SessionStart that follows points the record at the new session. Every other
// reason, and an input that does not read, ends the session.
bool session_end_tears_down(std::string_view hook_input);

// The SessionEnd hook (`hook-session-end`): cleans the ending session (the input's
// `session_id`, else CLAUDE_CODE_SESSION_ID, else as `cleanup-session` without an
// argument) unless it goes on.
void run_session_end(const OpenStateDir& open_state, std::string_view hook_input);

}  // namespace quill::hooks
