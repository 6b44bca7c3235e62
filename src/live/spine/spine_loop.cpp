// `_spine-wrapper SPINE_ID TOUCH_ID`: the supervisor's loop.
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cli/argv.h"
#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/id_validate.h"
#include "common/listener.h"
#include "common/presence.h"
#include "common/protocol.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "live/spine/dead_report.h"
#include "live/spine/spine.h"
#include "live/spine/watch.h"
#include "live/spine/wrapper_pid.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/signals.h"

namespace quill::spine {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// This is the longest wait for one connection per loop turn. Spool sweeps, the Touch check and the
// stop conditions therefore come round at least that often, unless a report is being handled.
constexpr std::chrono::milliseconds kTick{200};
constexpr std::chrono::seconds kSpoolSweep{5};
// How long the Touch gets to end by itself once its `ready` is gone.
constexpr std::chrono::seconds kTouchGrace{3};

// One Spine per process: run() loops over the listener and the spool, passes each message to
// handle(), and keeps the Touch alive until it gives the Touch up.
class Spine {
public:
    // touch_starts_ admits TOUCH_RESTARTS + 1 starts per window: the first start plus the allowed
    // restarts.
    Spine(StateDir state, std::string spine_id, std::string touch_id, PerchListener listener)
        : state_(std::move(state)),
          id_(std::move(spine_id)),
          touch_id_(std::move(touch_id)),
          log_(log_path(state_, id_, PerchState::Spine)),
          listener_(std::move(listener)),
          revivals_(REVIVALS, REVIVAL_WINDOW),
          touch_starts_(TOUCH_RESTARTS + 1, TOUCH_RESTART_WINDOW) {}

    int run() {
        log(fmt::format("spine {} started, pid {}", id_, platform::current_pid()));
        // The Touch starts, and reports queued while no Spine listened are drained, before the
        // first wait.
        start_touch();
        drain_spool();
        auto last_sweep = Clock::now();
        while (!(platform::termination_signal() != 0) && state_.disk().exists(state_.ready_file(id_))) {
            if (auto incoming = accept_with_deadline(*listener_, Clock::now() + kTick)) {
                // The connection is marked handled before the report is acted on, since handle()
                // may run a revive lasting up to REVIVE_TIME_LIMIT.
                const auto d = split_wire_payload(incoming->payload());
                incoming->handled();
                handle(d.from, d.body);
            }
            if (state_.disk().exists(roost::has_messages_marker(state_.perch(id_))) ||
                Clock::now() - last_sweep >= kSpoolSweep) {
                last_sweep = Clock::now();
                drain_spool();
                // An agent started after the give-up is no better watched.
                tell_unwatched();
            }
            watch_touch();
        }
        log((platform::termination_signal() != 0) ? "termination requested: ending" : "ready removed: ending");
        // The Touch is ended first, then the listener is released, and only then is the Spine's
        // own perch soft-stopped.
        end_touch();
        listener_.reset();
        soft_stop_perch(state_.disk(), state_.perch(id_), id_);
        log("spine ended");
        return 0;
    }

private:
    void log(std::string_view line) { log_line(state_.disk(), log_, line); }

    // The marker is removed before the sweep, so a message spooled during it raises the marker
    // again and is picked up on the next turn.
    void drain_spool() {
        (void)state_.disk().remove(roost::has_messages_marker(state_.perch(id_)));
        // Opened once and kept: the Spine sweeps its spool for as long as it lives.
        if (!spool_) {
            auto opened = Spool::open(state_, id_);
            if (!opened) return;
            spool_.emplace(std::move(*opened));
        }
        for (;;) {
            auto row = spool_->take_one(Waiting::NotDeferred);
            // An error or an empty spool both end the sweep; rows are taken one at a time, each
            // handled before the next.
            if (!row || !*row) return;
            handle((*row)->from_id, (*row)->body);
        }
    }

    std::optional<Spool> spool_;

    // Every check that fails logs and returns. A report that passes them all ends in a notice to
    // the agent, whether the psyche was revived, the revive failed or the limit was reached.
    void handle(const std::string& sender, const std::string& body) {
        const auto psyche = extract_psyche_dead_id(body);
        if (!psyche) {
            log(fmt::format("ignored a message of {} bytes from {}", body.size(), sender));
            return;
        }
        log(fmt::format("PSYCHE_DEAD {} (from {})", *psyche, sender));
        const auto self = self_id_of_psyche(*psyche);
        if (!self) {
            log(fmt::format("{} is not a psyche perch: ignored", *psyche));
            return;
        }
        // The report is only a hint: check for ourselves.
        if (!state_.disk().exists(state_.ready_file(*psyche))) {
            log(fmt::format("{} is not ready (stopped on purpose): ignored", *psyche));
            return;
        }
        // The same evidence the Touch uses: a pid file naming a wrapper that is gone.
        // Without one (an agent still starting) there is nothing to revive.
        const auto pid = read_wrapper_pid(state_, *self);
        if (!pid) {
            log(fmt::format("no wrapper pid file for {}: ignored", *self));
            return;
        }
        if (wrapper_alive(*pid, *self)) {
            log(fmt::format("wrapper of {} is running (pid {}): ignored", *self, *pid));
            return;
        }
        // LimitReached is the default, so a refusal by revivals_ falls straight to the notice
        // without running a revive.
        ReviveOutcome outcome{ReviveOutcome::Kind::LimitReached, std::nullopt, {}};
        // The per-agent window is consulted only after all checks pass, so ignored reports never
        // use up revivals.
        if (revivals_.allow(*self, Clock::now())) {
            log(fmt::format("reviving {}", *self));
            outcome = revive_agent(state_, *self);
        }
        switch (outcome.kind) {
            case ReviveOutcome::Kind::Revived:
                log(fmt::format("revived {} (wrapper pid {})", *self,
                                outcome.new_pid ? std::to_string(*outcome.new_pid) : "unknown"));
                break;
            case ReviveOutcome::Kind::Failed:
                log(fmt::format("revive of {} failed: {}", *self, outcome.reason));
                break;
            case ReviveOutcome::Kind::LimitReached:
                log(fmt::format("{} revivals of {} within the hour: reporting only", REVIVALS, *self));
                break;
        }
        tell(*self, compose_notice(*self, outcome));
    }

    // A notice to the agent `self` from this Spine's perch.
    void tell(const std::string& self, const std::string& notice) {
        try {
            const auto d = send::deliver_body(state_, self, id_, notice);
            // Sent and spooled notices are not logged. A Stop thrown by delivery is logged too, so
            // a notice that fails never ends the loop.
            if (d.outcome == send::DeliveryOutcome::Refused || d.outcome == send::DeliveryOutcome::Failed)
                log(fmt::format("notice to {} not delivered: {}", self, d.error));
        } catch (const Stop& s) {
            log(fmt::format("notice to {} not delivered: {}", self, s.what()));
        }
    }

    // Once the Touch is given up no wrapper death is reported, so none is revived:
    // each agent with a ready psyche is told so, once, as a failed revive is.
    void tell_unwatched() {
        // Does nothing before the give-up. told_unwatched_ keeps each agent to one notice for the
        // Spine's life, and each sweep catches psyches that became ready later.
        if (!gave_up_) return;
        for (const auto& [name, record] : enumerate_perches(state_)) {
            const auto self = self_id_of_psyche(name);
            if (!self || !state_.disk().exists(state_.ready_file(name))) continue;
            if (!told_unwatched_.insert(*self).second) continue;
            log(fmt::format("telling {} its psyche is no longer watched", *self));
            tell(*self, compose_unwatched_notice(*self, id_, gave_up_why_));
        }
    }

    void start_touch() {
        // Refused once the window's starts are used up, counting failed starts as well as ones
        // whose Touch died.
        if (!touch_starts_.allow("touch", Clock::now())) {
            if (!gave_up_) {
                const fs::path program = platform::own_executable();
                std::error_code ec;
                // An error while checking counts as the program existing, so only a sure absence
                // yields the "program file is gone" reason.
                gave_up_why_ = touch_lost_reason(fs::exists(program, ec) || ec, program, last_start_error_);
                log(fmt::format("touch died {} times within {} minutes: not restarting it ({})", TOUCH_RESTARTS + 1,
                                TOUCH_RESTART_WINDOW.count(), gave_up_why_));
                gave_up_ = true;
                tell_unwatched();
            }
            touch_pid_.reset();
            return;
        }
        // The inherited environment plus what the Touch needs of us: never a cleared one.
        platform::RunOptions options;
        options.args = cli::build_touch_wrapper_argv(id_, touch_id_);
        // The Touch reads its Spine's pid from SPINE_PID_ENV and ends when that process is gone.
        options.env = platform::environment_with({{SPINE_PID_ENV, std::to_string(platform::current_pid())}});
        options.detached = true;
        const auto started = platform::run_process(platform::own_executable(), options);
        if (!started) {
            log(fmt::format("cannot start the touch: {}", started.error()));
            // Kept so that, if starts keep failing until the give-up, the reason cites the last
            // error; a successful start clears it.
            last_start_error_ = started.error();
            touch_pid_.reset();
            return;
        }
        last_start_error_.reset();
        touch_pid_ = started->pid;
        log(fmt::format("touch {} started, pid {}", touch_id_, started->pid));
    }

    void watch_touch() {
        if (gave_up_) return;
        // A recorded pid that no longer runs this program counts as gone; with no pid at all, a
        // start is tried each turn.
        if (touch_pid_ && platform::is_own_program(*touch_pid_)) return;
        if (touch_pid_) log(fmt::format("touch pid {} is gone", *touch_pid_));
        start_touch();
    }

    void end_touch() {
        if (!touch_pid_) return;
        // Soft-stopping takes away the Touch's `ready`, on which it ends by itself. It gets
        // kTouchGrace, checked every 50 ms, before a forced kill.
        soft_stop_perch(state_.disk(), state_.perch(touch_id_), touch_id_);
        const auto deadline = Clock::now() + kTouchGrace;
        while (platform::is_own_program(*touch_pid_) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (platform::kill_own_program(*touch_pid_, platform::KillMode::Force))
            log(fmt::format("touch pid {} did not end by itself: killed", *touch_pid_));
    }

    StateDir state_;
    std::string id_;
    std::string touch_id_;
    fs::path log_;
    std::optional<PerchListener> listener_;
    RateWindow revivals_;
    RateWindow touch_starts_;
    std::optional<std::uint32_t> touch_pid_;
    bool gave_up_ = false;
    std::string gave_up_why_;
    std::optional<std::string> last_start_error_;
    std::set<std::string> told_unwatched_;
};

}  // namespace
}  // namespace quill::spine

namespace quill {

// Both ids are validated before the state directory is opened; termination handlers are installed
// before the perch is claimed.
int run_spine_wrapper(const cli::SpineWrapper& cmd, const OpenStateDir& open_state) {
    for (const auto* id : {&cmd.spine_id, &cmd.touch_id})
        if (auto ok = validate_agent_id(*id); !ok) return cmd::fail(fmt::format("invalid agent id '{}'", ok.error()));
    platform::install_termination_handlers();
    platform::ignore_broken_pipe();
    // Kept for the whole run: the Spine checks and resolves its folder once.
    const StateDir state = open_state();
    auto lock = spine::claim_perch(state, cmd.spine_id, PerchState::Spine);
    if (!lock) {
        // boot() points to the Spine log when the process ends at start, so the reason is written
        // there as well as returned.
        spine::log_line(state.disk(), spine::log_path(state, cmd.spine_id, PerchState::Spine), lock.error());
        return cmd::fail(lock.error());
    }
    auto listener = bind_listener(state, cmd.spine_id, std::chrono::milliseconds(200));
    if (!listener) {
        // The `ready` just written by claim_perch is taken away again, so no perch without a
        // listener is left looking served.
        soft_stop_perch(state.disk(), state.perch(cmd.spine_id), cmd.spine_id);
        return cmd::fail(listener.error());
    }
    // The lock stays in scope until run() returns, so this process owns the perch throughout.
    spine::Spine spine(state, cmd.spine_id, cmd.touch_id, std::move(*listener));
    return spine.run();
}

}  // namespace quill
