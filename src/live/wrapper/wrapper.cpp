// The loop of the psyche wrapper and its non-claude arms.
#include "live/wrapper/wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "cli/argv.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/presence.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/event_line.h"
#include "common/stop.h"
#include "common/time.h"
#include "common/types.h"
#include "live/wrapper/wrapper_state.h"
#include "live/wrapper/cadence.h"
#include "live/wrapper/loop_rules.h"
#include "live/wrapper/markers.h"
#include "live/wrapper/orphan_rules.h"
#include "live/wrapper/passive_context.h"
#include "live/wrapper/pid_file.h"
#include "live/wrapper/text.h"
#include "live/signoff.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace quill::wrapper {

namespace fs = std::filesystem;

fs::path wrapper_log_path(const StateDir& state, const std::string& self_id) {
    return state.wrapper_log_file(self_id);
}

namespace {

std::int64_t epoch_now() { return static_cast<std::int64_t>(now_epoch_or_zero()); }

// Waits before a message the session failed on is polled again: soon at first (a
// host being reinstalled), then rarely.
constexpr std::chrono::seconds kFailedBackoffFirst{5};
constexpr std::chrono::seconds kFailedBackoffMax{300};

}  // namespace

WrapperState::WrapperState(WrapperHost& host, StateDir state_dir_in, std::string self_id_in, std::uint64_t period_in,
                           std::uint32_t gen_in, std::string session_name_in)
    : state_dir(std::move(state_dir_in)),
      self_id(std::move(self_id_in)),
      psyche_id(self_id + "-psyche"),
      period(period_in == 0 ? 1 : period_in),
      gen(gen_in),
      session_name(std::move(session_name_in)),
      log_path(wrapper_log_path(state_dir, self_id)),
      exe(platform::own_executable()),
      last_fresh_launch(host.now()),
      host_(host),
      started_epoch_(epoch_now()) {
    if (!platform::get_env(std::string(handoff::WRAPPER_HANDOFF_ENV))) return;
    // Taking over: the wrapper that started this one leaves once it sees a sign of
    // that, and this is the first.
    if (auto written = write_wrapper_pid(state_dir, self_id, platform::current_pid()); !written)
        log(fmt::format("HANDOFF: failed to write pid file {}: {}", psyche_wrapper_pid_file(state_dir, self_id).string(),
                        written.error()));
    const auto saved = wrapper_state::load_and_delete(state_dir, psyche_id);
    // A saved state that does not name a session of the right shape starts cold.
    if (!saved || !is_uuid_shape(saved->session_uuid)) return;
    session_uuid = saved->session_uuid;
    gen = saved->gen;
    last_fresh_launch = epoch_to_instant(static_cast<std::int64_t>(saved->last_fresh_launch_epoch), host_.now(),
                                         epoch_now());
    hydrated_from_handoff = true;
    // The wrapper that saved it served with this session.
    session_started_ = true;
}

void WrapperState::log(const std::string& message) {
    // Never through a link planted at the log's name: the append would land wherever it points.
    (void)state_dir.disk().append(log_path, fmt::format("[{}] {}\n", local_iso_now(), message));
}

RunEnd WrapperState::run() {
    try {
        log(fmt::format("wrapper started gen={} session={} handoff_hydrated={}", gen, session_name,
                        hydrated_from_handoff));
        if (!hydrated_from_handoff) init_session();
        else log("HANDOFF: skipping init_session, rehydrated from wrapper-state.json");
        drain_stale_init_signoffs();
        std::uint32_t consecutive_empty = 0;
        for (;;) {
            const Pass pass = one_pass(consecutive_empty);
            if (pass == Pass::HandedOver) return RunEnd::HandedOver;
            if (pass == Pass::End) break;
        }
    } catch (const Stop& stop) {
        // A broken environment ends the wrapper, but the perch is still taken down.
        log(fmt::format("wrapper stopping: {}", stop.what()));
        cleanup();
        throw;
    }
    cleanup();
    return RunEnd::CleanedUp;
}

WrapperState::Pass WrapperState::one_pass(std::uint32_t& consecutive_empty) {
    if (ending()) return Pass::End;
    ++iteration;
    log(fmt::format("poll iteration {} starting", iteration));
    if (check_orphan()) {
        log("orphan confirmed, breaking inner-poll loop");
        return Pass::End;
    }
    if (ending()) return Pass::End;
    fire_echo_commune_if_due();
    if (const auto target = host_.handoff_available())
        if (try_handoff(*target, false)) return Pass::HandedOver;
    const bool ready = state_dir.disk().exists(state_dir.ready_file(psyche_id));
    log(fmt::format("ready file exists: {}", ready));
    if (!ready) {
        log("ready file gone before poll, exiting");
        return Pass::End;
    }
    if (daily_refresh_due(last_fresh_launch, host_.now())) {
        log("24h daily refresh: starting fresh session (re-injecting psyche.md)");
        // One that does not start leaves the session in use serving (the log says
        // so); the next refresh is due a day later.
        init_session();
        last_fresh_launch = host_.now();
    }
    if (ending()) return Pass::End;
    auto polled = poll_psyche();
    if (!polled) return Pass::End;
    // Only whole lines are messages: a piece of one that the poll was stopped while
    // printing is neither answered nor put back (the poll kept the message).
    const std::size_t cut = unfinished_line_size(polled->out);
    if (cut > 0) {
        polled->out.resize(polled->out.size() - cut);
        log(fmt::format("poll output ended in {} bytes without a line feed (a line cut short as the poll was "
                        "stopped): dropped, not a message",
                        cut));
    }
    if (ending()) {
        put_back_on_end(polled->out, "before its session got it");
        return Pass::End;
    }
    if (polled->exit_code == HANDOFF_DEFER_EXIT_CODE) {
        log("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff");
        if (const auto target = host_.handoff_available()) {
            if (try_handoff(*target, true)) return Pass::HandedOver;
        } else {
            // The next polls must not defer again at once: they serve until the
            // back-off has passed.
            const bool quiet = handoff_hold_ && handoff_hold_->install.empty();
            if (!quiet) log("HANDOFF wrapper (from defer): handoff_available now None — race? continuing");
            hold_handoff("", quiet);
        }
    }
    const std::string& output = polled->out;
    if (trim(output).empty()) {
        // A deferral is not an empty poll: a broken install must never end a psyche.
        // Nor is a line cut short: the message it was printing waits for the next.
        if (polled->exit_code != HANDOFF_DEFER_EXIT_CODE && cut == 0) ++consecutive_empty;
        log(fmt::format("poll returned {} (consecutive_empty={}/{}, re-checking ready file and re-arming)",
                        cut > 0 ? "no whole line" : "empty stdout", consecutive_empty, MAX_CONSECUTIVE_EMPTY_EXITS));
        if (consecutive_empty >= MAX_CONSECUTIVE_EMPTY_EXITS) {
            log("poll returned empty stdout too many times in a row, exiting loop as safety backstop");
            return Pass::End;
        }
        if (!state_dir.disk().exists(state_dir.ready_file(psyche_id))) {
            log("ready file gone after empty poll, exiting");
            return Pass::End;
        }
        return Pass::Next;
    }
    consecutive_empty = 0;
    log(fmt::format("poll returned {} bytes", output.size()));
    const Pass handled = handle_output(output);
    if (handled != Pass::Next) return handled;
    return state_dir.disk().exists(state_dir.ready_file(psyche_id)) ? Pass::Next : Pass::End;
}

WrapperState::Pass WrapperState::handle_output(const std::string& polled) {
    // An envelope the inner poll had to escape (it spans several lines) is read as
    // the envelope it was sent as, so a multi-line signoff or brief keeps its kind.
    const auto unwrapped = escaped_envelope(polled);
    const std::string& output = unwrapped ? *unwrapped : polled;
    if (ascii_lower(output).find("init_signoff") != std::string::npos && final_session(output)) return Pass::End;
    if (handle_fire_echo_commune_arm(*this, output)) return Pass::Next;
    switch (handle_file_drop_arm(*this, output)) {
        case FileDropOutcome::Continue: return Pass::Next;
        case FileDropOutcome::BreakLoop:
            log("file_drop signoff teardown — breaking inner-poll loop");
            return Pass::End;
        case FileDropOutcome::Miss: break;
    }
    const bool pulse = is_pulse(output);
    auto resumed = resume_message(output);
    if (resumed.verdict.end == HostRunEnd::Ended) {
        (void)ending();
        put_back_on_end(polled, "while its session answered it (the run was ended)");
        return Pass::End;
    }
    if (pulse) {
        // A pulse is no message: nothing goes back; a silent or failed one is recovered.
        if (!resumed.response) resumed.response = handle_pulse_trigger_recovery(output);
    } else if (resumed.verdict.end == HostRunEnd::Failed) {
        put_back_unanswered(polled, resumed.verdict.why);
        return Pass::Next;
    } else {
        failed_runs_.clear();
    }
    if (resumed.response) route_markers(output, *resumed.response);
    return Pass::Next;
}

void WrapperState::put_back_unanswered(const std::string& polled, const std::string& why) {
    // What goes back is the message as it was sent, never the line printed for it:
    // stored again it prints as the same line, and escaping it once more could make
    // it too large to store or send.
    const WireParts message = read_delivery_line(polled);
    const std::uint32_t failures = failed_runs_.add(polled, local_iso_now());
    failed_backoff_ = std::min(kFailedBackoffMax,
                               failed_backoff_ == std::chrono::seconds(0) ? kFailedBackoffFirst : failed_backoff_ * 2);
    auto spool = Spool::open(state_dir, psyche_id);
    const bool give_up = failures >= MAX_FAILED_RUNS_PER_MESSAGE;
    DbResult<std::int64_t> row = !spool ? DbResult<std::int64_t>(std::unexpected(spool.error()))
                                 : give_up ? spool->store_set_aside(message.from, message.body)
                                           : spool->store_ahead(message.from, message.body);
    const std::size_t bytes = message.body.size();
    if (!row) {
        failed_runs_.clear();
        log(fmt::format("[PSYCHE] the message ({} bytes) got no answer ({}) and could NOT be kept: {}", bytes, why,
                        row.error().message));
        tell_self(lost_notice(psyche_id, message.from, bytes, why, row.error().message), "the lost message");
    } else if (give_up) {
        log(fmt::format("[PSYCHE] the message ({} bytes) got no answer {} times in a row (last: {}); set aside as row "
                        "{} of the psyche's spool",
                        bytes, failures, why, *row));
        tell_self(set_aside_notice({psyche_id, message.from, bytes, failed_runs_.first_failed_at(), failures, why,
                                    state_dir.perch_file(psyche_id, StateDir::PerchFile::Spool).string(), *row}),
                  "the message set aside");
        failed_runs_.clear();
    } else {
        log(fmt::format("[PSYCHE] the message ({} bytes) got no answer ({}); put back ahead of the waiting messages "
                        "(failure {}/{}), next poll in {}s",
                        bytes, why, failures, MAX_FAILED_RUNS_PER_MESSAGE, failed_backoff_.count()));
    }
    host_.sleep_for(failed_backoff_);
}

void WrapperState::put_back_on_end(const std::string& polled, const std::string& when) {
    const auto unwrapped = escaped_envelope(polled);
    if (!holds_message(unwrapped ? *unwrapped : polled)) return;
    // As a failed run's message goes back: as it was sent, never the line printed for it.
    const WireParts message = read_delivery_line(polled);
    auto spool = Spool::open(state_dir, psyche_id);
    const DbResult<std::int64_t> row = spool ? spool->store_ahead(message.from, message.body)
                                             : DbResult<std::int64_t>(std::unexpected(spool.error()));
    const std::size_t bytes = message.body.size();
    if (row) {
        log(fmt::format("[PSYCHE] asked to end {}: the message ({} bytes) put back ahead of the waiting messages as "
                        "row {}",
                        when, bytes, *row));
        return;
    }
    log(fmt::format("[PSYCHE] asked to end {}: the message ({} bytes) could NOT be kept: {}", when, bytes,
                    row.error().message));
    tell_self(lost_notice(psyche_id, message.from, bytes, "its wrapper was asked to end", row.error().message),
              "the lost message");
}

bool WrapperState::ending() {
    if (!host_.asked_to_end()) return false;
    if (!said_ending_) log("wrapper asked to end");
    said_ending_ = true;
    return true;
}

bool WrapperState::tell_self(const std::string& text, const std::string& what) {
    if (const auto why = host_.deliver(self_id, psyche_id, text)) {
        log(fmt::format("[PSYCHE] {} could NOT be told to {}: {}", what, self_id, *why));
        return false;
    }
    log(fmt::format("[PSYCHE] {} told to {}", what, self_id));
    return true;
}

void WrapperState::route_markers(const std::string& output, const std::string& response) {
    for (const auto& marker : parse_markers(response)) {
        std::string target;
        if (marker.type == "REPLY") {
            target = reply_target(output, self_id, psyche_id);
            log(fmt::format("[MARKER] REPLY to {}: {} chars", target, marker.content.size()));
        } else if (marker.type == "NOTIFY") {
            target = self_id;
            log(fmt::format("[MARKER] NOTIFY to {}: {} chars", target, marker.content.size()));
        } else {
            log(fmt::format("[MARKER] unknown marker type: {}", marker.type));
            continue;
        }
        // Claude's answer is not checked for UTF-8, and the fabric refuses a body that
        // is not: mend the bytes the way the inner poll's output is mended, so the
        // reply still reaches its target.
        const bool mended = !utf8::is_valid(marker.content);
        if (mended) log(fmt::format("[MARKER] {} to {}: not valid UTF-8, invalid bytes replaced", marker.type, target));
        try {
            // No delivery may end the loop, and none that failed is logged as done.
            if (const auto why = host_.deliver(target, psyche_id, mended ? utf8::lossy(marker.content) : marker.content))
                log(fmt::format("[MARKER] {} to {} NOT delivered: {}", marker.type, target, *why));
        } catch (...) {
        }
    }
}

std::uint64_t WrapperState::select_pulse_period() {
    const auto chosen = next_pulse_override.value_or(period);
    next_pulse_override.reset();
    return chosen;
}

std::string WrapperState::compose_passive_context() const { return wrapper::compose_passive_context(state_dir, self_id); }

std::optional<ChildResult> WrapperState::poll_psyche() {
    const auto chosen = select_pulse_period();
    const auto limit = std::chrono::seconds(std::min<std::uint64_t>(chosen, 1ULL << 32)) + INNER_POLL_MARGIN;
    // While a failed handoff holds the wrapper on its own version, its poll must not
    // defer to that version: it would end at once, pass after pass, and the psyche
    // would hear nothing.
    const bool held = handoff_hold_ && host_.now() < handoff_hold_->until;
    auto result = host_.run_inner_poll(cli::build_inner_poll_argv(psyche_id, chosen), limit, held);
    if (!result) {
        log(fmt::format("poll spawn FAILED: {}", result.error()));
        return std::nullopt;
    }
    result->out = utf8::lossy(result->out);
    log(fmt::format("poll exited code={} stderr={}", result->exit_code, trim(utf8::lossy(result->err))));
    return std::move(*result);
}

// --- Orphan check -------------------------------------------------------------

bool WrapperState::check_orphan() {
    auto look = [&] {
        return self_alive(state_dir.disk().exists(state_dir.ready_file(self_id)), read_perch_record(state_dir, self_id),
                          [&](std::uint32_t pid) { return host_.pid_alive(pid); });
    };
    if (look()) return false;
    // Self signed off while this wrapper was busy: its signoff waits in the spool
    // and the next inner poll hands it to the final session. Leaving through the
    // orphan path would strand it.
    if (signoff_waiting()) {
        log("Self is gone but its signoff is waiting; polling for it");
        return false;
    }
    if (const auto uuid = read_self_session_uuid_from_info(state_dir, self_id); uuid && is_uuid_shape(*uuid)) {
        log(fmt::format("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (limit {}s)",
                        ORPHAN_FIRE_LIMIT.count()));
        const auto run = host_.run_echo_commune(cli::build_orphan_fire_args(*uuid, self_id, psyche_id), ORPHAN_FIRE_LIMIT);
        if (run)
            log(fmt::format("[ECHO-FIRE] orphan-path: exit={} stdout_bytes={} stderr_bytes={}{}", run->exit_code,
                            run->out.size(), run->err.size(), run->ended_on_request ? " (ended: asked to end)" : ""));
        else
            log(fmt::format("[ECHO-FIRE] orphan-path: spawn FAILED: {}", run.error()));
        // Asked to end meanwhile: the loop ends without signing Self off.
        if (ending()) return false;
    } else {
        log("[ECHO-FIRE] orphan-path: no Self info.json.session_id; skipping echo-commune");
    }
    log("Self parent session is gone (orphan detected via parent_pid), triggering INIT_SIGNOFF");
    host_.sleep_for(ORPHAN_GRACE);
    const bool still_gone = !look();
    if (!still_gone) {
        log("Self parent recovered during grace period, continuing normally");
        return classify_orphan_return(false);
    }
    log("Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF");
    // Only a Self confirmed gone is signed off: one that came back keeps its psyche.
    if (state_dir.disk().exists(state_dir.ready_file(psyche_id))) {
        const std::string event = live::compose_init_signoff_payload(local_iso_now(), std::nullopt);
        try {
            // Not delivered is said in the log: never passed over as if it had gone out.
            if (const auto why = host_.deliver(psyche_id, "", event))
                log(fmt::format("INIT_SIGNOFF to {} NOT delivered: {}", psyche_id, *why));
        } catch (...) {
        }
    }
    return classify_orphan_return(true);
}

bool WrapperState::signoff_waiting() {
    auto spool = Spool::open(state_dir, psyche_id);
    if (!spool) return false;
    // Only what an inner poll will print: a deferred row never reaches the loop.
    const auto rows = spool->peek(Waiting::NotDeferred);
    if (!rows) return false;
    return std::ranges::any_of(*rows, [](const SpoolRow& row) { return is_real_signoff(row.body); });
}

// --- Cadence and forced runs ----------------------------------------------------

void WrapperState::fire_echo_commune_if_due() {
    const fs::path sentinel = state_dir.perch_file(psyche_id, StateDir::PerchFile::MoreDone);
    const FireDecision decision = fire_decision(state_dir.disk(), sentinel, ECHO_COMMUNE_WINDOW);
    switch (decision.kind) {
        case FireDecision::Kind::SkipNoSentinel: return;
        case FireDecision::Kind::SkipSentinelFresh:
            next_pulse_override = pulse_override_for(decision.remaining, period);
            return;
        case FireDecision::Kind::Fire: break;
    }
    // Retire first: a sentinel that cannot be removed would fire on every pass.
    const auto retired = state_dir.disk().remove(sentinel);
    if (!retired || state_dir.disk().exists(sentinel)) {
        log(fmt::format("[ECHO-FIRE] cadence: cannot retire sentinel ({}); not firing",
                        retired ? std::string("still there") : retired.error().message));
        return;
    }
    const auto uuid = read_self_session_uuid_from_info(state_dir, self_id);
    if (!uuid || !is_uuid_shape(*uuid)) {
        log("[ECHO-FIRE] cadence: no Self session id; skipping echo-commune");
        return;
    }
    log("[ECHO-FIRE] cadence: window passed, firing _echo-commune");
    fire_echo_commune_inner(*uuid, false, false);
}

void WrapperState::fire_echo_commune_inner(const std::string& uuid, bool force, bool forward_to_self) {
    const auto pid = host_.start_echo_commune(cli::build_inner_argv(uuid, self_id, psyche_id, force, forward_to_self));
    if (pid) log(fmt::format("[ECHO-FIRE] started _echo-commune pid={}", *pid));
    else log(fmt::format("[ECHO-FIRE] spawn FAILED: {}", pid.error()));
}

void WrapperState::fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self,
                                           const std::string& source) {
    log(fmt::format("[FIRE-EC] spawning _echo-commune --force prior_session={} forward_to_self={} source={}",
                    prior_uuid, forward_to_self, source));
    fire_echo_commune_inner(prior_uuid, true, forward_to_self);
}

void WrapperState::dispatch_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) {
    // At most one forced run per period: a flood of requests cannot start a flood of runs.
    const auto now = host_.now();
    if (last_forced_fire_ && now - *last_forced_fire_ < std::chrono::seconds(period)) {
        log("[FIRE-EC] refused: a forced run already started within this period");
        return;
    }
    last_forced_fire_ = now;
    fire_echo_commune_force(prior_uuid, forward_to_self, source);
}

// --- Version handoff ----------------------------------------------------------

bool WrapperState::try_handoff(const fs::path& target, bool from_defer) {
    const std::string install = handoff::install_identity(target);
    const bool failed_before = handoff_hold_ && handoff_hold_->install == install;
    if (failed_before && host_.now() < handoff_hold_->until) return false;
    // An install that failed before was reported then: its retries stay quiet.
    if (!failed_before)
        log(from_defer ? fmt::format("HANDOFF wrapper (from defer): target={}", target.string())
                       : fmt::format("HANDOFF wrapper: new target={}", target.string()));
    const HandoffOutcome outcome = perform_wrapper_handoff(target, failed_before);
    if (outcome == HandoffOutcome::HandedOver) return true;
    if (outcome == HandoffOutcome::AskedToEnd) return false;
    if (!failed_before) {
        // Say what happened: a successor that started but did not take over was no
        // failed spawn.
        const char* why = outcome == HandoffOutcome::SpawnFailed    ? "spawn failed"
                          : outcome == HandoffOutcome::NotTakenOver ? "successor did not take over"
                                                                    : "an earlier successor still runs";
        log(fmt::format("HANDOFF wrapper{}: {}, continuing as self", from_defer ? " (from defer)" : "", why));
    }
    hold_handoff(install, failed_before);
    return false;
}

void WrapperState::hold_handoff(const std::string& install, bool quiet) {
    const bool again = handoff_hold_ && handoff_hold_->install == install;
    const auto backoff = handoff::next_handoff_backoff(again ? std::optional(handoff_hold_->backoff) : std::nullopt);
    handoff_hold_ = HandoffHold{install, host_.now() + backoff, backoff};
    if (!quiet) log(fmt::format("HANDOFF wrapper: staying on this version; the same install is tried again in {}s",
                                backoff.count()));
}

SuccessorSigns WrapperState::look_at(const Successor& successor, bool state_saved) {
    SuccessorSigns signs;
    signs.runs = host_.successor_runs(successor.pid, successor.args);
    signs.named_in_pid_file = read_wrapper_pid(state_dir, self_id) == successor.pid;
    // Every version reads and deletes the saved state as it starts; nothing else
    // deletes it.
    signs.took_saved_state = state_saved && !state_dir.disk().exists(wrapper_state::state_path(state_dir, psyche_id));
    // Its inner poll: no poll of this wrapper runs while it waits.
    for (const auto pid : {lookup_pid(state_dir, psyche_id), get_pid_from_info(state_dir.disk(), state_dir.perch(psyche_id))})
        if (pid && host_.polls_for(*pid, psyche_id)) signs.poll_listens = true;
    return signs;
}

Takeover WrapperState::successor_took_over(const Successor& successor, bool state_saved) {
    // Without a saved state the successor first starts a new Claude session, and a
    // version that does not name itself in the pid file shows no sign before its
    // first poll, after that run.
    const auto limit = state_saved ? SUCCESSOR_TAKEOVER_LIMIT : SUCCESSOR_TAKEOVER_LIMIT + CLAUDE_RUN_LIMIT;
    log(fmt::format("HANDOFF wrapper: successor pid={} started; waiting up to {}s for it to take over, the psyche's "
                    "messages wait in its spool meanwhile",
                    successor.pid, limit.count()));
    const auto deadline = host_.now() + limit;
    for (;;) {
        const SuccessorSigns signs = look_at(successor, state_saved);
        const Takeover judged = judge_takeover(signs, host_.now() >= deadline);
        switch (judged) {
            case Takeover::Waiting:
                // Asked to end: nothing is held here, and ending a successor that
                // may be answering a message could lose it. This wrapper's clean-up
                // stops the psyche perch, so the successor ends by itself.
                if (ending()) {
                    log(fmt::format("HANDOFF wrapper: successor pid={} had not taken over; left to run", successor.pid));
                    return judged;
                }
                host_.sleep_for(std::chrono::seconds(1));
                continue;
            case Takeover::TookOver:
                log(fmt::format("HANDOFF wrapper: successor pid={} took over ({})", successor.pid,
                                signs.named_in_pid_file  ? "it names itself in the pid file"
                                : signs.took_saved_state ? "it took the saved state"
                                                         : "its poll listens for " + psyche_id));
                return judged;
            case Takeover::EndedFirst:
                log(fmt::format("HANDOFF wrapper: successor pid={} ended before it took over", successor.pid));
                return judged;
            case Takeover::TimedOut:
                log(fmt::format("HANDOFF wrapper: successor pid={} did not take over within {}s; ending it",
                                successor.pid, limit.count()));
                if (!end_successor(successor)) unended_successor_ = successor;
                return judged;
        }
    }
}

bool WrapperState::end_successor(const Successor& successor) {
    if (host_.end_successor(successor.pid, successor.args, SUCCESSOR_END_LIMIT)) {
        log(fmt::format("HANDOFF wrapper: successor pid={} ended", successor.pid));
        return true;
    }
    log(fmt::format("HANDOFF wrapper: successor pid={} could NOT be ended, it still runs; no other successor is "
                    "started while it does",
                    successor.pid));
    return false;
}

void WrapperState::take_back_pid_file(std::uint32_t successor) {
    const auto taken = pass_wrapper_pid(state_dir, self_id, successor, platform::current_pid());
    if (!taken)
        log(fmt::format("HANDOFF wrapper: could NOT take back the pid file {} from successor pid={}: {}",
                        psyche_wrapper_pid_file(state_dir, self_id).string(), successor, taken.error()));
    else if (*taken)
        log(fmt::format("HANDOFF wrapper: the pid file named successor pid={}, which did not take over; it names this "
                        "wrapper again",
                        successor));
}

HandoffOutcome WrapperState::perform_wrapper_handoff(const fs::path& target, bool quiet) {
    // Never a second successor beside one that still runs: both would take the
    // saved state meant for one.
    if (unended_successor_) {
        const bool still_runs = host_.successor_runs(unended_successor_->pid, unended_successor_->args) &&
                                !end_successor(*unended_successor_);
        take_back_pid_file(unended_successor_->pid);
        if (still_runs) return HandoffOutcome::EarlierStillRuns;
        unended_successor_.reset();
    }
    const wrapper_state::WrapperHandoffState saved{
        session_uuid, gen, static_cast<std::uint64_t>(std::max<std::int64_t>(
                               0, instant_to_epoch(last_fresh_launch, host_.now(), epoch_now())))};
    const auto written = wrapper_state::write_atomic(state_dir, psyche_id, saved);
    if (!written) log(fmt::format("HANDOFF wrapper: state write failed: {}", written.error()));
    const auto args = cli::build_psyche_wrapper_argv(self_id, period, gen, session_name);
    const auto pid = host_.start_successor(target, args);
    if (!pid) {
        if (!quiet) log("HANDOFF wrapper: spawn_detached returned err");
        return HandoffOutcome::SpawnFailed;
    }
    const Successor successor{*pid, args};
    const Takeover took = successor_took_over(successor, written.has_value());
    if (took == Takeover::Waiting) return HandoffOutcome::AskedToEnd;
    if (took != Takeover::TookOver) {
        // This wrapper serves on, whether the successor ended first, was ended, or
        // could not be: one that named itself in the pid file meanwhile would leave
        // it naming a process that does not serve, and then a stop would find no
        // wrapper and the Spine would start a second one beside this.
        take_back_pid_file(successor.pid);
        return HandoffOutcome::NotTakenOver;
    }
    // The pid file names the successor from now on, unless it already names it or a
    // start, revive or stop has taken it over meanwhile.
    if (const auto passed = pass_wrapper_pid(state_dir, self_id, platform::current_pid(), successor.pid); !passed)
        log(fmt::format("HANDOFF wrapper: failed to update pid file {}: {}",
                        psyche_wrapper_pid_file(state_dir, self_id).string(), passed.error()));
    log(fmt::format("HANDOFF wrapper: new pid={}, exiting", successor.pid));
    return HandoffOutcome::HandedOver;
}

// --- Clean-up ---------------------------------------------------------------------

void WrapperState::cleanup() {
    soft_stop_perch(state_dir.disk(), state_dir.perch(psyche_id), psyche_id);
    // The pid file names this process only while it runs.
    if (read_wrapper_pid(state_dir, self_id) == platform::current_pid()) {
        (void)state_dir.disk().remove(psyche_wrapper_pid_file(state_dir, self_id));
    }
    log("wrapper cleaned up");
}

}  // namespace quill::wrapper
