/*
 * Gives the supervisor its view of the psyche wrappers: pid-file paths, reading and liveness
 * checks hand on to the wrapper module, once the agent id passes the id rule. Pid text parsing,
 * the period read from a running wrapper's command line, and the psyche-id split happen here. The
 * period is read only once the pid file names a live wrapper.
 */
#include "live/spine/wrapper_pid.h"

#include "cli/argv.h"
#include "common/id_validate.h"
#include "live/wrapper/pid_file.h"
#include "platform/process_args.h"

namespace quill::spine {
namespace {

constexpr std::string_view kPsyche = "-psyche";

}  // namespace

std::filesystem::path wrapper_pid_file(const StateDir& state, std::string_view self_id) {
    return wrapper::psyche_wrapper_pid_file(state, std::string(self_id));
}

// The folder is the parent of a pid file made for a placeholder id, so it follows wherever the
// wrapper module puts these files.
std::filesystem::path wrapper_pid_folder(const StateDir& state) { return wrapper_pid_file(state, "x").parent_path(); }

std::optional<std::string> self_id_of_pid_file(std::string_view name) {
    const auto id = StateDir::wrapper_pid_file_id(name);
    if (!id || !validate_agent_id(*id)) return std::nullopt;
    return std::string(*id);
}

std::optional<std::uint32_t> parse_pid_text(std::string_view text) {
    if (text.ends_with("\r\n")) text.remove_suffix(2);
    else if (text.ends_with('\n')) text.remove_suffix(1);
    // At most 10 digits pass, so value stays below 10^10 and cannot overflow 64 bits; "4294967296"
    // passes here but fails the range check below.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (value == 0 || value > 0x7FFFFFFFu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

std::optional<std::uint32_t> read_wrapper_pid(const StateDir& state, std::string_view self_id) {
    if (!validate_agent_id(self_id)) return std::nullopt;
    return wrapper::read_wrapper_pid(state, std::string(self_id));
}

bool wrapper_alive(std::uint32_t pid, std::string_view self_id) {
    return wrapper::is_wrapper_of(pid, std::string(self_id));
}

std::optional<std::uint64_t> running_wrapper_period(const StateDir& state, std::string_view self_id) {
    const auto pid = read_wrapper_pid(state, self_id);
    if (!pid || !wrapper_alive(*pid, self_id)) return std::nullopt;
    const auto args = platform::process_arguments(*pid);
    if (!args) return std::nullopt;
    // Read as the program reads it, not by position: an id that begins with '-'
    // puts "--" before the id and moves the period along.
    const auto wrapper = cli::psyche_wrapper_of(*args);
    // The self id is compared as well, so a wrapper whose command line serves another agent gives
    // no period, nor does a zero period.
    if (!wrapper || wrapper->self_id != self_id || wrapper->period == 0) return std::nullopt;
    return wrapper->period;
}

std::optional<std::string> self_id_of_psyche(std::string_view psyche_id) {
    if (!psyche_id.ends_with(kPsyche)) return std::nullopt;
    // For example "ab-psyche" yields "ab", which must still pass the agent-id rule.
    const auto self = psyche_id.substr(0, psyche_id.size() - kPsyche.size());
    if (!validate_agent_id(self)) return std::nullopt;
    return std::string(self);
}

}  // namespace quill::spine
