#pragma once
// Where the state directory lies by default, plus the small path and time
// utilities that many modules share. The folders and files under the state
// directory are named by the StateDir a command is handed (common/state_dir.h),
// never rebuilt from the environment here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/safe_file.h"

namespace quill {

namespace fs = std::filesystem;

// The state directory when VEY_HOME is unset or empty: LOCALAPPDATA/vey, else
// USERPROFILE/AppData/Local/vey, else (POSIX) XDG_DATA_HOME/vey, else
// HOME/.local/share/vey. Creates nothing; StateDir::from_environment opens it.
fs::path platform_default();

// Creates a folder and its missing parents private (platform/safe_file.h).
using platform::ensure_dir;

// Replace-by-rename write: the text goes to a temporary file beside the target whose
// name is unique to this writer, then is renamed over the target, so concurrent
// writers never publish a half-written file. A failed write leaves no temporary
// file. Creates no folder. The error is the failed step's system message.
// Goes through the system's own Disk: it is for files that no StateDir owns (the
// project's agent list); a file of the state directory is replaced through its
// StateDir's Disk instead.
std::expected<void, std::string> atomic_write_string(const fs::path& target, std::string_view text);

// Claude Code's projects folder: CLAUDE_CONFIG_DIR/projects, else
// USERPROFILE (or HOME)/.claude/projects. Creates nothing.
fs::path claude_projects_root();
fs::path userprofile_or_panic();
// The folder that holds Claude Code's `.claude` folder when CLAUDE_CONFIG_DIR
// does not move it: USERPROFILE (as Windows sets it), else HOME; nothing when
// neither is set and not empty. Never stops the process.
std::optional<std::string> claude_home_text();
// Project folder name under the projects folder: every character that is not an
// ASCII letter, digit or '-' becomes one '-'.
std::string encode_project_path(const fs::path& p);

std::string unique_stamp();            // "<nanoseconds since 1970>-<pid>"
std::uint64_t now_epoch_or_zero();     // whole seconds since 1970, 0 before it


namespace roost {

// The empty marker a sender leaves in a perch folder after spooling a message,
// so that the perch's listener drains its spool now rather than at its next sweep.
fs::path has_messages_marker(const fs::path& perch_folder);  // <perch_folder>/.has-messages

// Path text with forward slashes and no leading "//?/".
std::string to_forward_slash(const fs::path& p);

}  // namespace roost
}  // namespace quill
