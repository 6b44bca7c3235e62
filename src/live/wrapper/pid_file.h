#pragma once
// The wrapper pid file `<state dir>/status/.psyche-wrapper-<self_id>.pid`: the
// running wrapper's process id in decimal, nothing before or after. A hint only:
// whoever acts on it checks first that the pid is still that agent's wrapper.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/state_dir.h"

namespace quill::wrapper {

std::filesystem::path psyche_wrapper_pid_file(const StateDir& state, const std::string& self_id);
// `<state dir>/status/.psyche-wrapper-<self_id>.lock`: held by whoever checks for a
// running wrapper and starts or ends one (start, revive, stop), so that two of
// them at once cannot both find none running and each start one.
std::filesystem::path psyche_wrapper_lock_file(const StateDir& state, const std::string& self_id);
// Replace-by-rename.
std::expected<void, std::string> write_wrapper_pid(const StateDir& state, const std::string& self_id, std::uint32_t pid);
// The recorded pid; nothing when missing, a link (never followed) or not
// exactly decimal digits of a value in 1..2^32-1. The file's one reader: the
// Spine, `doctor`, `live start` and the wrapper itself all read it here.
std::optional<std::uint32_t> read_wrapper_pid(const StateDir& state, const std::string& self_id);
// A version handoff's last step, under the agent's lock: the pid file is rewritten
// to name `successor` only while it still names `predecessor`. A file that names
// another process (the successor wrote its own, or a revive started a new
// wrapper) or none (a stop removed it) is left as it is. True when rewritten.
std::expected<bool, std::string> pass_wrapper_pid(const StateDir& state, const std::string& self_id,
                                                  std::uint32_t predecessor, std::uint32_t successor);
// Whether `pid` is a live `_psyche-wrapper` of this program serving `self_id`, its
// command line read as the program reads it (cli::psyche_wrapper_of), whatever the id.
bool is_wrapper_of(std::uint32_t pid, const std::string& self_id);
// Whether `pid` still runs as the successor wrapper started with `args`: alive, and
// its argument list ends with them. Its program's name does not count: a newer
// install may run through a script or under another name.
bool runs_successor(std::uint32_t pid, const std::vector<std::string>& args);

}  // namespace quill::wrapper
