// `_touch-wrapper SPINE_ID TOUCH_ID`: the health check that reports dead psyche
// wrappers to the Spine.
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/id_validate.h"
#include "common/presence.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "live/spine/dead_report.h"
#include "live/spine/spine.h"
#include "live/spine/watch.h"
#include "live/spine/wrapper_pid.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/signals.h"

namespace quill::spine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kTick{100};
// A Touch started while the previous one still holds the perch (it ends within
// a tick of noticing its Spine is gone) waits this long for the lock.
constexpr std::chrono::seconds kClaimWait{5};

// Every ready psyche perch and what its pid file says now.
std::vector<WrapperSighting> look(const StateDir& state) {
    std::vector<WrapperSighting> out;
    for (const auto& [name, record] : enumerate_perches(state)) {
        const auto self = self_id_of_psyche(name);
        if (!self || !state.disk().exists(state.ready_file(name))) continue;
        WrapperSighting s{name, read_wrapper_pid(state, *self), false};
        s.alive = s.pid && wrapper_alive(*s.pid, *self);
        out.push_back(std::move(s));
    }
    return out;
}

// The Spine we serve: the pid it handed us, else the one its record names.
std::optional<std::uint32_t> spine_pid(const StateDir& state, const std::string& spine_id) {
    if (auto text = platform::get_env(SPINE_PID_ENV))
        if (auto pid = parse_pid_text(*text)) return pid;
    return running_pid(state, spine_id, PerchState::Spine);
}

}  // namespace
}  // namespace quill::spine

namespace quill {

int run_touch_wrapper(const cli::TouchWrapper& cmd, const OpenStateDir& open_state) {
    using namespace spine;
    for (const auto* id : {&cmd.spine_id, &cmd.touch_id})
        if (auto ok = validate_agent_id(*id); !ok) return cmd::fail(fmt::format("invalid agent id '{}'", ok.error()));
    platform::install_termination_handlers();
    platform::ignore_broken_pipe();
    // Kept for the whole run: the Touch checks and resolves its folder once.
    const StateDir state = open_state();
    const auto master = spine_pid(state, cmd.spine_id);
    if (!master) return cmd::fail(fmt::format("spine {} is not running", cmd.spine_id));

    auto lock = claim_perch(state, cmd.touch_id, PerchState::Touch);
    for (const auto until = Clock::now() + kClaimWait; !lock && Clock::now() < until;) {
        std::this_thread::sleep_for(kTick);
        lock = claim_perch(state, cmd.touch_id, PerchState::Touch);
    }
    if (!lock) return cmd::fail(lock.error());

    const auto log_file = log_path(state, cmd.touch_id, PerchState::Touch);
    const auto log = [&](std::string_view line) { log_line(state.disk(), log_file, line); };
    const auto interval = scan_interval_from(platform::get_env(SCAN_INTERVAL_ENV));
    log(fmt::format("touch {} started, pid {}, spine pid {}, scan every {} ms", cmd.touch_id,
                    platform::current_pid(), *master, interval.count()));
    DeathWatch watch;
    auto next_scan = Clock::now();
    const char* why = "ready removed";
    for (;;) {
        if ((platform::termination_signal() != 0)) {
            why = "termination requested";
            break;
        }
        if (!state.disk().exists(state.ready_file(cmd.touch_id))) break;
        if (!platform::is_own_program(*master)) {
            why = "spine gone";
            break;
        }
        if (Clock::now() >= next_scan) {
            next_scan = Clock::now() + interval;
            for (const auto& psyche : watch.scan(look(state))) {
                log(fmt::format("wrapper of {} dead on two scans: reporting", psyche));
                try {
                    const auto d = send::deliver_body(state, cmd.spine_id, cmd.touch_id, compose_psyche_dead(psyche));
                    if (d.outcome == send::DeliveryOutcome::Refused || d.outcome == send::DeliveryOutcome::Failed)
                        log(fmt::format("report of {} not delivered: {}", psyche, d.error));
                } catch (const Stop& s) {
                    log(fmt::format("report of {} not delivered: {}", psyche, s.what()));
                }
            }
        }
        std::this_thread::sleep_for(std::min<Clock::duration>(kTick, std::max<Clock::duration>(next_scan - Clock::now(), Clock::duration::zero())));
    }
    log(fmt::format("{}: ending", why));
    soft_stop_perch(state.disk(), state.perch(cmd.touch_id), cmd.touch_id);
    return 0;
}

}  // namespace quill
