#pragma once
// The psyche status file and the git history of the psyche folder.
//
// Status file <state dir>/status/<id>.json: {"generation": u32, "session_name": text,
// "last_started": text}; other keys are ignored, a repeated key makes it unreadable.
//
// History: the psyche folder is one git repository for all agents. A save stages
// <id>.md (and <id>-memformat.xml, <id>.log when present) and commits "<id> g<gen> #<n>",
// <n> counting from 1 within the generation; the first commit of a generation is
// tagged "<id>-gen-<gen>". git runs as a child per step, never through a shell.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::live {

struct PsycheStatus {
    std::uint32_t generation = 0;
    std::string session_name;
    std::string last_started;
    // The pulse period the wrapper was started with, so a supervisor that revives a
    // dead wrapper can keep it. Optional: older files do not have it.
    std::optional<std::uint64_t> period;
};

// <state dir>/status/<id>.json (creates the status folder).
std::filesystem::path psyche_status_path(const StateDir& state, const std::string& id);

// Nothing on any failure (missing, unreadable, malformed, duplicate keys).
// The file's one reader.
std::optional<PsycheStatus> read_psyche_status(const StateDir& state, const std::string& id);

// Replace-by-rename; the error says why it failed.
// The file's one writer.
std::expected<void, std::string> write_psyche_status(const StateDir& state, const std::string& id,
                                                     const PsycheStatus& status);

// Stages the agent's psyche files and commits "<id> g<gen> #<n>", tagging the
// first commit of a generation. Only the agent's own files go into the commit,
// whatever else another agent has staged. Without git, tells Self (when ready)
// at every save, so a user who missed the first notice still learns the history
// is not being kept. The error says why git refused the commit (no identity, for one); a save
// that changed nothing is no error.
// The repository is the state directory's psyche folder.
std::expected<void, std::string> save_psyche_context_git(const StateDir& state, const std::string& id);

// Why git could not record a commit in `repo` (it may not exist yet): no author or
// committer identity it accepts. Nothing when it can, or when git cannot be run.
std::optional<std::string> git_identity_problem(platform::Disk& disk, const std::filesystem::path& repo);

// Whether `git --version` runs and succeeds (git is on the search path and works).
bool git_available();

// Whether git holds the agent's context and memformat files as they are now
// (nothing uncommitted, nothing untracked); false when git cannot answer.
bool psyche_files_committed(const StateDir& state, const std::string& id);

// --- Pure pieces ------------------------------------------------------------------

// The status record of a text; nothing unless it is one JSON object holding the
// three keys once each with the right types (generation a whole number 0..2^32-1).
std::optional<PsycheStatus> parse_psyche_status(std::string_view text);
// Compact JSON with the keys in record order.
std::string render_psyche_status(const PsycheStatus& status);

// The body Self receives from its psyche when git cannot run.
inline constexpr std::string_view MISSING_GIT_WARNING =
    "WARNING: git is not installed. Psyche context is being saved but has no version history. "
    "Install git for full audit trail.";

std::string git_commit_message(std::string_view id, std::uint32_t gen, std::uint64_t n);  // "<id> g<gen> #<n>"
// "--grep=^<id> g<gen> #": anchored, so agent "a" never counts the commits of "ba".
std::string git_generation_grep(std::string_view id, std::uint32_t gen);
std::string git_generation_tag(std::string_view id, std::uint32_t gen);  // "<id>-gen-<gen>"
// Lines of git's output: separated by line feeds, a last line without one counts,
// a final line feed opens none (empty output: 0).
std::uint64_t count_output_lines(std::string_view text);
// The line of git's standard error that says why it failed: its first "fatal:" or
// "error:" line, else its first non-blank line; "exit status <code>" when it said nothing.
std::string git_failure_reason(std::string_view stderr_text, int exit_code);

}  // namespace quill::live
