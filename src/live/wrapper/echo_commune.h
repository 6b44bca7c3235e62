#pragma once
// One echo-commune run (`_echo-commune [--force] [--forward-to-self] <session_uuid>
// <self_id> <psyche_id>`): excerpt Self's transcript since the commune cursor, have
// the haiku model brief it, deliver each brief as an echo_commune event (cut to fit
// one message, saying so), then move the cursor unless the transcript was missing
// or a brief did not reach the psyche. A window that holds conversation and goes
// unbriefed (the transcript not excerpted; the summary not started, timed out,
// failed, or answering with an error or no text; a brief, or the copy for Self,
// not delivered) is said on standard error and in the run's line, and makes the
// run exit 1; an empty window, or a missing transcript, is no failure. The handler
// itself is run_echo_commune (app/handlers.h); these are its decisions.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/id_validate.h"
#include "common/state_dir.h"
#include "live/wrapper/echo_excerpt.h"

namespace quill::echo {

// The excerpt's byte budget.
inline constexpr std::size_t EXCERPT_BUDGET = 64 * 1024;
// Excerpt files (raw transcript lines, possibly holding secrets) older than this are removed.
inline constexpr std::uint64_t EXCERPT_KEEP_SECONDS = 24 * 60 * 60;

// The session-id shape test is the common one.
using ::quill::is_uuid_shape;

// Every argument is checked before any path is built from it: the session id has
// the UUID shape, `self_id` passes the agent-id rule and `psyche_id` is exactly
// `self_id` + "-psyche". The error is the line to print.
std::expected<void, std::string> check_run_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id);

// <projects_root>/<encode_project_path(recorded_cwd)>/<session_uuid>.jsonl when it
// exists; otherwise the first <session_uuid>.jsonl one level under the projects
// folder; nothing when neither exists.
std::optional<std::filesystem::path> locate_transcript(const std::filesystem::path& projects_root,
                                                       const std::optional<std::string>& recorded_cwd,
                                                       std::string_view session_uuid);

// The cursor's epoch: decimal seconds, surrounding white space allowed. A missing,
// linked, unreadable or malformed cursor reads as 0 (everything is new). Read
// through `disk`, the state directory's.
std::int64_t read_commune_cursor(platform::Disk& disk, const std::filesystem::path& cursor_file);

// Writes `epoch` into Self's cursor unless it already holds a later time (a run
// that finishes after a newer commune must not move the cursor back).
void advance_commune_cursor(const StateDir& state, std::string_view self_id, std::uint64_t epoch);

// Removes the files "echo-input-<epoch>.jsonl" in `psyche_dir` whose epoch lies
// more than EXCERPT_KEEP_SECONDS before `now`; a fresh file, another run's included,
// stays. Removed through `disk`; errors are ignored.
void remove_stale_excerpts(platform::Disk& disk, const std::filesystem::path& psyche_dir, std::uint64_t now);

// A fresh excerpt file, claimed by creating it: echo_input_path(state, epoch), or
// of the next free epoch when another run (of this agent or another, all sharing
// the psyche folder) already holds that name, so no run reads another's excerpt.
std::filesystem::path claim_excerpt_path(const StateDir& state, std::uint64_t epoch);

// "echo-commune <tag> bytes=<n> lines=<n> briefs=<n> exit=<exit_text>", where
// `briefs` counts the briefs the psyche got; for a run that failed (`failure`
// not empty) "echo-commune failed: <failure>; <tag> bytes=...", the same counts.
std::string format_run_line(const ExcerptSource& source, std::size_t briefs, std::string_view exit_text,
                            std::string_view failure = {});

}  // namespace quill::echo
