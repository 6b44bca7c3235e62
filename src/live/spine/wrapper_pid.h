#pragma once
// What the supervisor, `doctor` and `reboot` read of a live agent's psyche wrapper:
// its pid file (written by `live start`, rewritten by a version handoff; its path
// comes from the wrapper's own module) and whether the process it names is still
// that agent's wrapper.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::spine {

// The agent's wrapper pid file.
std::filesystem::path wrapper_pid_file(const StateDir& state, std::string_view self_id);

// The folder that holds every agent's wrapper pid file.
std::filesystem::path wrapper_pid_folder(const StateDir& state);

// The agent id a pid file's name belongs to (".psyche-wrapper-<id>.pid", the id
// passing the agent-id rule); nothing for any other name.
std::optional<std::string> self_id_of_pid_file(std::string_view file_name);

// Decimal digits only (a final line end tolerated), a value in 1..2^31-1: the
// Spine's pid as the environment hands it to the Touch.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

// The pid in the agent's pid file, read by the file's one reader
// (wrapper::read_wrapper_pid); nothing when the id fails the agent-id rule.
std::optional<std::uint32_t> read_wrapper_pid(const StateDir& state, std::string_view self_id);

// True while `pid` is this program running as the agent's `_psyche-wrapper`: a pid
// reused by any other process counts as a dead wrapper.
bool wrapper_alive(std::uint32_t pid, std::string_view self_id);

// The pulse period on the command line of the agent's running wrapper, if one runs.
std::optional<std::uint64_t> running_wrapper_period(const StateDir& state, std::string_view self_id);

// "<self_id>-psyche" -> "<self_id>" when the prefix passes the agent-id rule.
std::optional<std::string> self_id_of_psyche(std::string_view psyche_id);

}  // namespace quill::spine
