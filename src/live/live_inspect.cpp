// The live commands that look at running agents or clear one: list,
// list-psyches, clear-psyche and pulse-wait.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/event_line.h"
#include "common/presence.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "live/payload.h"
#include "live/self_id.h"
#include "live/text.h"
#include "live/versioning.h"
#include "live/wrapper/pid_file.h"
#include "platform/output.h"
#include "platform/run.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

// Returns whatever wrapper::read_wrapper_pid gives. An empty result is shown as "-" and counts as
// a dead wrapper in wrapper_alive.
std::optional<std::uint32_t> recorded_wrapper_pid(const StateDir& state, const std::string& self_id) {
    return wrapper::read_wrapper_pid(state, self_id);
}

// A wrapper counts as alive only while its recorded pid still runs this program.
bool wrapper_alive(const std::optional<std::uint32_t>& pid) { return pid && platform::is_own_program(*pid); }

// Does not flush; each command flushes standard output once, after its last line.
void print_line(const std::string& text) { (void)platform::write_whole(stdout, text + "\n"); }

}  // namespace

int run_live_list(const cli::live::List&, const OpenStateDir& open_state) {
    const StateDir state = open_state();
    int shown = 0;
    for (const auto& [folder, record] : enumerate_perches(state)) {
        // Only a Live perch whose recorded quill_id equals its folder name and passes the agent-id
        // rule is listed. Any other folder is skipped before it is used in a path.
        if (record.state != PerchState::Live || record.quill_id != folder || !live::check_agent_id(folder)) continue;
        // Psyche readiness is only whether the ready file of the "<id>-psyche" perch exists.
        const bool psyche_ready = state.disk().exists(state.ready_file(folder + "-psyche"));
        print_line(fmt::format("{}  {}  psyche:{}  wrapper:{}", folder, perch_shows_online(state, folder) ? "online" : "offline",
                               psyche_ready ? "ready" : "not-ready",
                               wrapper_alive(recorded_wrapper_pid(state, folder)) ? "alive" : "dead"));
        ++shown;
    }
    if (shown == 0) print_line("No live agents");
    std::fflush(stdout);
    return 0;
}

int run_live_list_psyches(const cli::live::ListPsyches&, const OpenStateDir& open_state) {
    const StateDir state = open_state();
    int shown = 0;
    for (const auto& [folder, record] : enumerate_perches(state)) {
        // Only Psyche perches named "<id>-psyche" are listed. The suffix is 7 characters, so
        // "scout-psyche" gives the Self id "scout".
        if (record.state != PerchState::Psyche || !folder.ends_with("-psyche")) continue;
        const std::string self_id = folder.substr(0, folder.size() - 7);
        // The derived id must pass the agent-id rule before it names the wrapper's pid file.
        if (!live::check_agent_id(self_id)) continue;
        const auto pid = recorded_wrapper_pid(state, self_id);
        print_line(fmt::format("{}  wrapper_pid:{}  {}", folder, pid ? std::to_string(*pid) : "-",
                               wrapper_alive(pid) ? "alive" : "dead"));
        ++shown;
    }
    if (shown == 0) print_line("No psyche processes");
    std::fflush(stdout);
    return 0;
}

int run_live_clear_psyche(const cli::live::ClearPsyche& cmd, const OpenStateDir& open_state) {
    const auto id = live::resolve_self_id(open_state, cmd.self_id);
    if (!id) return cmd::fail(id.error());
    const StateDir state = open_state();
    // The files are left alone while the wrapper still runs; its pid must be running this program
    // for it to count.
    if (wrapper_alive(recorded_wrapper_pid(state, *id)))
        return cmd::fail(fmt::format("the psyche wrapper of {} is running; stop it first (live stop {})", *id, *id));
    // The files are the context, the memformat and the status file, in that order. Only the first
    // two hold context that needs saving, so a lone status file is removed without git.
    const fs::path files[] = {live::context_file(state, *id), live::memformat_file(state, *id),
                              live::psyche_status_path(state, *id)};
    const bool has_context = state.disk().exists(files[0]) || state.disk().exists(files[1]);
    // The history is what keeps the text once the files are gone: when git is
    // missing or the commit did not take, the clear would destroy it for good.
    if (has_context) {
        if (!live::git_available())
            return cmd::fail(fmt::format("git is not installed: clearing {} would lose its context for good", *id));
        if (auto saved = live::save_psyche_context_git(state, *id); !saved)
            return cmd::fail(fmt::format("{}; nothing cleared", saved.error()));
        // The save is checked again, because a save that reported success is not enough: the files
        // must be in the history before they are deleted.
        if (!live::psyche_files_committed(state, *id))
            return cmd::fail(fmt::format("the context of {} could not be committed to git; nothing cleared", *id));
    }
    int removed = 0;
    // Removal stops at the first failure. Files removed before it stay removed, and each removed
    // file is printed.
    for (const auto& file : files) {
        if (!state.disk().exists(file)) continue;
        if (auto gone = state.disk().remove(file); !gone)
            return cmd::fail(fmt::format("cannot remove {}: {}", file.string(), gone.error().message));
        print_line(fmt::format("Removed {}", file.string()));
        ++removed;
    }
    if (removed == 0) print_line(fmt::format("Nothing to clear for {}", *id));
    std::fflush(stdout);
    return 0;
}

int run_live_pulse_wait(const cli::live::PulseWait& cmd, const OpenStateDir&) {
    // Seconds far beyond any real wait are held at a century rather than overflowing the clock.
    const std::uint64_t seconds = std::min<std::uint64_t>(cmd.seconds, 100ull * 365 * 24 * 3600);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The trigger line is stamped with the time after the wait. The timestamp is zero when the
    // clock cannot be read.
    print_line(pulse_trigger_line(static_cast<std::int64_t>(now_epoch_or_zero())));
    std::fflush(stdout);
    return 0;
}

}  // namespace quill
