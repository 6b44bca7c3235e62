#pragma once
// Starting, reviving, stopping and forking live agents: the commands that create a
// live agent's perches and run its psyche wrapper as a process of its own.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/agent_ids.h"
#include "common/state_dir.h"
#include "platform/disk.h"

namespace quill::live {

inline constexpr std::uint64_t DEFAULT_PERIOD_SECS = 1200;

// Moves a non-empty log's content to <dest_dir>/<file_name> and empties the
// source; a missing or empty source touches nothing, and so does a link at
// either end (never followed). Never fails to its caller.
void relocate_log_file(platform::Disk& disk, const std::filesystem::path& source,
                       const std::filesystem::path& dest_dir, const std::string& file_name);

// The period to use: the one asked for, else the agent's `recorded` one (a
// revive keeps it), else DEFAULT_PERIOD_SECS; or the one-line refusal of a
// requested 0.
std::expected<std::uint64_t, std::string> choose_period(std::optional<std::uint64_t> requested,
                                                        std::optional<std::uint64_t> recorded = std::nullopt);

// The start (Start) or revive (Revive) of `id`: the one line to print, or the
// refusal. A revive ends a running wrapper first; a start refuses while one runs.
// Without `period` a revive keeps the agent's period (its running wrapper's,
// else the one its status file records); a start takes the default.
// Starts, revives and stops of one id take turns, so at most one wrapper runs
// however many of them come at once. Files in the state directory are written
// without following links. The state directory is opened once `id` and the
// period have passed.
std::expected<std::string, std::string> start_live_agent(const OpenStateDir& open_state, const std::string& id,
                                                         std::optional<std::uint64_t> period,
                                                         agent_ids::BumpKind kind);

// Stops one agent: its psyche perch and wrapper, Self's poll (in any form of its
// command line) and Self's perch. The line describing what was stopped, or the
// refusal; an id with no perch, no psyche perch and no wrapper pid file is "no
// live agent <id>".
std::expected<std::string, std::string> stop_live_agent(const OpenStateDir& open_state, const std::string& id);

// The ids `live stop --all` acts on: every live perch and every psyche perch's Self.
std::vector<std::string> live_agent_ids(const StateDir& state);

// Copies <src>.md and <src>-memformat.xml to the new id in the psyche folder.
std::expected<void, std::string> fork_files_only(const OpenStateDir& open_state, const std::string& src,
                                                 const std::string& new_id);

}  // namespace quill::live
