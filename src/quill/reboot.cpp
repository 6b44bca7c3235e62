#include "quill/reboot.h"

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "cli/argv.h"
#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/perch_end.h"
#include "common/presence.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "live/spine/spine.h"
#include "live/spine/wrapper_pid.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run.h"
#include "quill/perch_commands.h"

namespace quill::reboot {

bool is_live_agent(const std::optional<InfoJson>& own_record, bool psyche_record_exists) {
    return psyche_record_exists || (own_record && own_record->state == PerchState::Live);
}

std::string listen_command(std::string_view id, bool live) {
    return fmt::format("$QUILL poll {} listen{}", id, live ? " --live" : "");
}

std::optional<std::string> own_perch_read_only(const StateDir& state) {
    if (auto session = platform::get_env_nonempty("QUILL_SESSION_ID"))
        if (auto perches = hook_output::list_self_perches(state))
            for (const auto& [id, record] : *perches)
                if (record.session_id == *session) return id;
    return hook_output::find_perch_by_parent_pid(state);
}

}  // namespace quill::reboot

namespace quill {
namespace {

// How long a Spine has to end: it ends its Touch first, which has a grace of its own.
constexpr std::chrono::seconds kSpineEndGrace{10};

// Ends the perch's recorded process, politely first so it stores what it holds,
// and waits for it: a Spine needs a moment to end its Touch.
void end_listener(const StateDir& state, std::string_view id, const RecordedPid& named, std::chrono::milliseconds grace,
                  const std::function<bool()>& serves) {
    if (ended_here(end_perch_process(state, id, named, serves, grace)))
        fmt::print("ended the listener of {} (pid {})\n", id, named.pid);
}

// Whether no process of this state directory serves Spine perch `id` any more,
// waiting up to `limit` for one to end: its owner lock is this directory's own, so
// whoever holds it serves this Spine perch, recorded or not, of any build. A
// second Spine started beside it would find the lock held and end at start.
bool spine_perch_free(const StateDir& state, std::string_view id, std::chrono::milliseconds limit) {
    const auto lock = state.perch_file(id, StateDir::PerchFile::OwnerLock);
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (!state.disk().lock_held(lock).value_or(false)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int revive(const StateDir& state, const std::string& id) {
    platform::RunOptions options;
    options.args = spine::revive_args(id, spine::recorded_period(state, id));
    options.stdout_to = platform::OutputTo::Inherit;
    options.stderr_to = platform::OutputTo::Inherit;
    options.time_limit = spine::REVIVE_TIME_LIMIT;
    std::fflush(stdout);
    const auto run = platform::run_process(platform::own_executable(), options);
    if (!run) return cmd::fail(fmt::format("cannot run live revive: {}", run.error()));
    if (run->timed_out) return cmd::fail("live revive did not finish in time");
    if (run->exit_code != 0) return cmd::fail(fmt::format("live revive {} failed", id));
    fmt::print("rebooted {}: listen again with {}\n", id, reboot::listen_command(id, true));
    return 0;
}

}  // namespace

int run_reboot(const cli::Reboot& cmd, const OpenStateDir& open_state) {
    std::string id;
    if (cmd.id) {
        if (auto ok = validate_agent_id(*cmd.id); !ok) return cmd::fail(fmt::format("invalid agent id '{}'", ok.error()));
        id = *cmd.id;
    } else if (auto own = reboot::own_perch_read_only(open_state())) {
        id = *own;
    } else {
        return cmd::fail("no agent given and no active perch belongs to this session");
    }
    // A psyche perch is served by its agent's wrapper: rebooting it is reviving the agent.
    const StateDir state = open_state();
    if (auto self = spine::self_id_of_psyche(id); self && info_file_exists(state, id)) id = *self;

    const auto dated = read_dated_record(state, id);
    const auto& record = dated.record;
    if (reboot::is_live_agent(record, info_file_exists(state, id + "-psyche"))) return revive(state, id);
    if (!record) return cmd::fail(fmt::format("no perch '{}'", id));

    const auto named = dated.named();
    switch (record->state) {
        case PerchState::Touch:
            return cmd::fail(fmt::format("{} is a Spine's health check: reboot its Spine instead", id));
        case PerchState::Spine: {
            if (named) end_listener(state, id, *named, kSpineEndGrace, [&] { return cli::process_serves(named->pid, id); });
            soft_stop_perch(state.disk(), state.perch(id), id);
            // One not ended here (not known to be the recorded one) ends by itself
            // now that its `ready` is gone, if it is this directory's.
            if (!spine_perch_free(state, id, kSpineEndGrace))
                return cmd::fail(fmt::format(
                    "spine {} is still served by a process of this state directory that did not end within {} s: "
                    "not rebooted, so as not to start a second Spine beside it",
                    id, kSpineEndGrace.count()));
            const auto started = spine::boot(state, id);
            if (!started) return cmd::fail(started.error());
            fmt::print("rebooted spine {}: pid {}\n", id, *started);
            return 0;
        }
        default:
            // Only the perch's own poll: a dead poll's pid may since be another perch's.
            if (named) end_listener(state, id, *named, PERCH_END_GRACE, [&] { return cli::process_serves(named->pid, id); });
            stop_perch_presence(state, id, cli::polls_of(id));
            fmt::print("rebooted {}: listen again with {}\n", id, reboot::listen_command(id, false));
            return 0;
    }
}

}  // namespace quill
