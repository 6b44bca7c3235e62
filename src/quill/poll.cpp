// The poll command: the listening side of a perch. Prints one line per delivery
// (TCP frame or spooled message), fires the perch's due alarms, announces a live
// agent's drop files to its psyche, ends with a pulse trigger line when idle for
// its pulse interval, and takes part in the version handoff.
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "cli/argv.h"
#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/event_line.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/listener.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "common/types.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/output.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/reader_watch.h"
#include "platform/run.h"
#include "platform/safe_file.h"
#include "platform/signals.h"
#include "quill/alarms.h"
#include "quill/perch_commands.h"
#include "quill/poll_logic.h"
#include "platform/diagnostic.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The shortest single wait: a zero timeout would turn the loop into a busy spin;
// a few milliseconds keep an impatient poll responsive without burning a processor.
constexpr std::chrono::milliseconds kMinCycle{10};
// The spool is read when its marker appears, and at least this often regardless,
// so a marker lost to a race never strands a message.
constexpr std::chrono::seconds kSpoolSweep{5};
// How often a running poll asks whether a newer version was installed.
constexpr std::chrono::seconds kHandoffCheck{10};

enum class Exit { Continue, Done, Failed };

// A termination request (SIGTERM, SIGINT, SIGHUP) ends the poll like a normal
// end, at once even in the middle of a long wait: its registry row goes and
// queued frames are stored, instead of being left to the next sender's clean-up.
int terminated() { return platform::termination_signal(); }

// Writes one line and flushes it; false when it did not all go out.
bool write_line(const std::string& line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line).push_back('\n');
    return platform::write_whole(stdout, whole) && std::fflush(stdout) == 0;
}

// Reporting must never stand between a message and its way back: the shared
// diagnostic line never throws.
void say(const std::string& line) noexcept { platform::say(line); }

void say_output_gone(int err) noexcept {
    try {
        say(fmt::format("quill: poll cannot write to standard output ({}); stopping", std::strerror(err)));
    } catch (...) {
    }
}

bool under_wrapper() { return platform::get_env(std::string(handoff::UNDER_WRAPPER_ENV)) == "1"; }

// The wrapper stays on its own version for now (its handoff failed): its poll
// serves instead of deferring to a version that cannot take over.
bool handoff_held() { return under_wrapper() && platform::get_env(std::string(handoff::HANDOFF_HELD_ENV)) == "1"; }

// A newer version takes a stream poll's place only once it is seen to run: the
// poll gives up its listener for it, and a broken install (not executable, or
// failing at start) must not end a listener that works. An install that does not
// run is said once and tried again after a wait that doubles up to an hour; a
// changed file counts as a new install. (Under the wrapper the wrapper decides.)
class HandoffGate {
public:
    bool ready(const fs::path& exe) {
        const auto now = Clock::now();
        const auto key = handoff::install_identity(exe);
        if (held_ && held_->key == key && now < held_->until) return false;
        if (runs(exe)) {
            held_.reset();
            return true;
        }
        const bool again = held_ && held_->key == key;
        const auto wait = handoff::next_handoff_backoff(again ? std::optional(held_->wait) : std::nullopt);
        if (!again)
            say(fmt::format("quill: the newer version {} does not run; this poll stays on its own version and "
                            "tries it again later",
                            exe.string()));
        held_ = Hold{key, now + wait, wait};
        return false;
    }

private:
    struct Hold {
        std::string key;
        Clock::time_point until;
        std::chrono::seconds wait;
    };

    // It starts and says which program it is, within a few seconds.
    static bool runs(const fs::path& exe) {
        platform::RunOptions o;
        o.args = {"--version"};
        o.time_limit = std::chrono::seconds(10);
        const auto r = platform::run_process(exe, o);
        return r && !r->timed_out && r->exit_code == 0 && r->stdout_bytes.starts_with("quill ");
    }

    std::optional<Hold> held_;
};

HandoffGate& handoff_gate() {
    static HandoffGate gate;
    return gate;
}

class PollLoop {
public:
    PollLoop(const cli::Poll& cmd, StateDir state, PerchListener listener, const platform::ParentWatch* parent)
        : cmd_(cmd), state_(std::move(state)), listener_(std::move(listener)), parent_(parent),
          pulse_path_(pulse_file_path(state_, cmd.id)) {
        auto loaded = load_with_mtime(state_.disk(), pulse_path_);
        alarms_ = std::move(loaded.entries);
        alarms_mtime_ = loaded.mtime;
        if (cmd_.live && !cmd_.psyche) {
            std::error_code ec;
            workdir_ = fs::current_path(ec);
        }
        if (cmd_.pulse_interval)
            pulse_deadline_ = poll::saturating_add(Clock::now(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                     std::chrono::seconds(std::min<std::uint64_t>(
                                                                         *cmd_.pulse_interval, 1ULL << 40))));
    }

    int run() {
        if (auto r = deliver_spooled(); r != Exit::Continue) return finish(r);
        last_sweep_ = last_handoff_check_ = Clock::now();
        for (;;) {
            if (terminated() != 0) return 128 + terminated();
            const auto cycle_start = Clock::now();
            auto deadline = std::min(poll::compute_loop_deadline(cmd_.timeout, next_pulse_epoch(alarms_)),
                                     pulse_deadline_.value_or(Clock::time_point::max()));
            deadline = std::max(deadline, poll::saturating_add(cycle_start, kMinCycle));
            if (auto incoming = accept_with_deadline(*listener_, deadline))
                if (auto r = deliver_frame(*incoming); r != Exit::Continue) return finish(r);
            if (terminated() != 0) return 128 + terminated();
            if (auto r = periodic(); r != Exit::Continue) return r == Exit::Done && deferred_ ? 2 : finish(r);
        }
    }

private:
    // A poll whose spool could not be read at its last look has not done all its
    // work, however it ended: what waits there it could not hand over.
    int finish(Exit r) { return r == Exit::Failed || spool_unread_ ? 1 : 0; }

    // A message was printed: one-shot polls end here, the pulse clock restarts.
    Exit printed() {
        if (cmd_.pulse_interval)
            pulse_deadline_ = poll::saturating_add(
                Clock::now(), std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::seconds(std::min<std::uint64_t>(*cmd_.pulse_interval, 1ULL << 40))));
        return cmd_.once ? Exit::Done : Exit::Continue;
    }

    // Whoever reads this poll is still there: its standard output has a reader,
    // and under the wrapper the wrapper itself is alive. A message is taken only
    // while that holds, so nothing is acknowledged that could not be handed on.
    bool reader_present() const {
        if (platform::standard_output_gone()) return false;
        return !(parent_ && parent_->gone());
    }

    Exit deliver_frame(Incoming& incoming) {
        const auto d = split_wire_payload(incoming.payload());
        // Nobody would read it: left unacknowledged, the sender keeps the message.
        if (!reader_present()) {
            say(fmt::format("quill: nobody reads the poll of {} any more; stopping", cmd_.id));
            return Exit::Failed;
        }
        // Taken right before printing: a kill between the two loses this one
        // message, where the other order would let the sender store it again and a
        // later poll print it a second time. Too late to take it: the sender keeps it.
        if (!incoming.handled()) return Exit::Continue;
        if (!write_line(poll::render_delivery_line(d))) {
            const int err = errno;
            // Kept for the next poll before anything else can fail, and before the
            // listener's end stores the frames queued behind this one.
            Spool* spool = this->spool();
            const bool kept = spool != nullptr && spool->store(d.from, d.body).has_value();
            say_output_gone(err);
            if (!kept) say(fmt::format("quill: a message for {} could not be kept and is lost", cmd_.id));
            return Exit::Failed;
        }
        return printed();
    }

    // The spool stays open for the poll's whole life: one opening instead of one
    // per message, and while it is open every other process that opens the spool
    // finds its log index ready instead of rebuilding it.
    Spool* spool() {
        if (!spool_) {
            auto opened = Spool::open(state_, cmd_.id);
            if (!opened) {
                say(fmt::format("quill: cannot read the spool of {}: {}", cmd_.id, opened.error().message));
                return nullptr;
            }
            spool_.emplace(std::move(*opened));
        }
        return &*spool_;
    }

    // Claims and prints spooled messages one at a time, so a poll that dies holds
    // at most one claimed message it has not printed.
    Exit deliver_spooled() {
        (void)state_.disk().remove(roost::has_messages_marker(state_.perch(cmd_.id)));
        Spool* spool = this->spool();
        spool_unread_ = true;
        if (spool == nullptr) return Exit::Continue;
        for (;;) {
            // Asked to end: the rest stays for the next poll, so the end comes
            // while the one who asked still waits for it.
            if (terminated() != 0) return Exit::Continue;
            auto taken = spool->take_one(Waiting::NotDeferred);
            if (!taken) {
                say(fmt::format("quill: cannot read the spool of {}: {}", cmd_.id, taken.error().message));
                return Exit::Continue;
            }
            spool_unread_ = false;
            if (!*taken) return Exit::Continue;
            const SpoolRow& row = **taken;
            const bool present = reader_present();
            if (!present || !write_line(poll::render_delivery_line({row.from_id, row.body}))) {
                const int err = errno;
                // Back in its own place, ahead of the messages after it.
                const bool kept = spool->put_back(row.id).has_value();
                if (present) say_output_gone(err);
                else say(fmt::format("quill: nobody reads the poll of {} any more; stopping", cmd_.id));
                if (!kept) say(fmt::format("quill: a message for {} could not be put back and is lost", cmd_.id));
                return Exit::Failed;
            }
            if (auto r = printed(); r != Exit::Continue) return r;
        }
    }

    Exit periodic() {
        const auto now = Clock::now();
        // The wrapper that reads this poll is gone: end, so no later message is
        // taken for it (queued frames go to the spool as the listener ends).
        if (parent_ && (parent_->gone() || platform::standard_output_gone())) {
            say(fmt::format("quill: the wrapper of {} is gone; stopping", cmd_.id));
            return Exit::Failed;
        }
        refresh_alarms();
        // An alarm the spool would not take stays due; it is tried again at the
        // pace of the spool sweep, not on every turn.
        if (now >= alarm_retry_at_ && drain_due_into_cache(state_, alarms_, cmd_.id, pulse_path_) > 0)
            alarm_retry_at_ = now + kSpoolSweep;

        if (state_.disk().exists(roost::has_messages_marker(state_.perch(cmd_.id))) || now - last_sweep_ >= kSpoolSweep) {
            last_sweep_ = now;
            if (auto r = deliver_spooled(); r != Exit::Continue) return r;
            if (terminated() != 0) return Exit::Continue;  // ends at the top of the cycle
        }
        if (!workdir_.empty()) announce_drop_files();

        if (pulse_deadline_ && Clock::now() >= *pulse_deadline_) {
            if (write_line(pulse_trigger_line(static_cast<std::int64_t>(now_epoch_or_zero())))) return Exit::Done;
            say_output_gone(errno);
            return Exit::Failed;
        }

        // A soft stop removed the perch's presence: end like any normal end.
        if (!cmd_.psyche && !state_.disk().exists(state_.ready_file(cmd_.id))) return Exit::Done;

        // A poll that was itself started by a handoff looks again too: a later update
        // must not leave it on the version the host has since orphaned. Handing over
        // only to a strictly newer version keeps this from going round in circles.
        if (!handoff_held() && now - last_handoff_check_ >= kHandoffCheck) {
            last_handoff_check_ = now;
            if (auto exe = handoff::handoff_available(); exe && (under_wrapper() || handoff_gate().ready(*exe)))
                return hand_over(*exe);
        }
        return Exit::Continue;
    }

    void refresh_alarms() {
        if (alarm_file_unchanged(alarms_mtime_, alarm_file_mtime(state_.disk(), pulse_path_),
                                 fs::file_time_type::clock::now()))
            return;
        auto loaded = load_with_mtime(state_.disk(), pulse_path_);
        alarms_ = std::move(loaded.entries);
        alarms_mtime_ = loaded.mtime;
    }

    // Each drop file is announced once per (path, modification time): the psyche
    // consumes and deletes it, and a file rewritten later is announced again.
    void announce_drop_files() {
        for (const auto& [kind, path] : poll::scan_drop_files(workdir_, cmd_.id)) {
            std::error_code ec;
            const auto mtime = fs::last_write_time(platform::path_from_utf8(path), ec);
            const auto key = std::make_pair(path, ec ? fs::file_time_type::min() : mtime);
            if (!announced_.insert(key).second) continue;
            // Announced once per version, delivered or not: one that the psyche did
            // not get is said, never passed over in silence.
            try {
                const auto d = send::deliver_body(state_, cmd_.id + "-psyche", cmd_.id,
                                                  compose_file_drop_event(kind, path, cmd_.id));
                if (d.outcome == send::DeliveryOutcome::Refused || d.outcome == send::DeliveryOutcome::Failed)
                    say(fmt::format("quill: drop announcement for {} failed: {}", cmd_.id, d.error));
            } catch (const Stop& s) {
                say(fmt::format("quill: drop announcement for {} failed: {}", cmd_.id, s.what()));
            }
        }
    }

    Exit hand_over(const fs::path& exe) {
        if (under_wrapper()) {
            listener_->set_keep(true);
            say(fmt::format("HANDOFF_DEFER:{}", cmd_.id));
            deferred_ = true;
            return Exit::Done;
        }
        listener_.reset();  // ends normally: the newer poll registers itself
        std::fflush(stdout);
        // From here this process only waits for the newer poll; a termination
        // request to it is passed on, so ending this poll ends the one listening.
        auto rc = handoff::spawn_and_wait_inherit_stdio(exe, cli::handoff_poll_argv(cmd_),
                                                        {{std::string(handoff::HANDOFF_CHILD_ENV), "1"}});
        if (!rc) say(fmt::format("quill: handoff to {} failed: {}", exe.string(), rc.error()));
        std::exit(rc ? *rc : 1);
    }

    const cli::Poll& cmd_;
    StateDir state_;
    std::optional<PerchListener> listener_;
    const platform::ParentWatch* parent_;
    std::optional<Spool> spool_;
    bool spool_unread_ = false;  // the last look at the spool failed
    Clock::time_point alarm_retry_at_{};  // no drain before this after a store failed
    fs::path pulse_path_;
    fs::path workdir_;
    std::vector<AlarmEntry> alarms_;
    std::optional<fs::file_time_type> alarms_mtime_;
    std::optional<Clock::time_point> pulse_deadline_;
    std::set<std::pair<std::string, fs::file_time_type>> announced_;
    Clock::time_point last_sweep_{};
    Clock::time_point last_handoff_check_{};
    bool deferred_ = false;
};

}  // namespace

int run_poll(const cli::Poll& cmd, const OpenStateDir& open_state) {
    platform::ignore_broken_pipe();
    // Taken first, so that a wrapper which dies while this poll starts is noticed.
    std::optional<platform::ParentWatch> wrapper;
    if (under_wrapper()) wrapper.emplace();
    if (auto ok = cmd::check_perch_id("perch id", cmd.id); !ok) return cmd::fail(ok.error());

    // Before anything is written or started: a request during start-up then ends
    // the poll through its normal end instead of leaving a half-registered perch,
    // and one that comes while a newer poll runs for this one is passed on to it.
    platform::install_termination_handlers();

    // A newer version found at start: under the wrapper nothing is touched; else
    // the newer poll takes over before this one registers anything.
    if (auto exe = handoff_held() ? std::nullopt : handoff::handoff_available()) {
        if (under_wrapper()) {
            platform::say(fmt::format("HANDOFF_DEFER:{}", cmd.id));
            return 2;
        }
        if (handoff_gate().ready(*exe)) {
            std::fflush(stdout);
            auto rc = handoff::spawn_and_wait_inherit_stdio(*exe, cli::handoff_poll_argv(cmd),
                                                            {{std::string(handoff::HANDOFF_CHILD_ENV), "1"}});
            if (rc) return *rc;
            platform::say(fmt::format("quill: handoff to {} failed: {}; polling here", exe->string(), rc.error()));
        }
    }
    if (cmd.setup)
        if (auto ok = setup_perch(open_state, cmd.id, cmd.mode); !ok) return cmd::fail(ok.error());

    const PerchState state = cmd.psyche ? PerchState::Psyche : cmd.live ? PerchState::Live : PerchState::Listener;
    std::optional<std::string> cwd;
    if (state == PerchState::Live) {
        std::error_code ec;
        cwd = roost::to_forward_slash(fs::current_path(ec));
    }
    const StateDir state_dir = open_state();
    const auto dir = state_dir.perch(cmd.id);
    if (auto made = ensure_dir(dir); !made) return cmd::fail(fmt::format("cannot create {}: {}", dir.string(), made.error()));
    if (!platform::is_own_plain_dir(dir)) return cmd::fail(fmt::format("perch folder {} is a symbolic link or not ours", dir.string()));
    // Held, shared with every other poll of the perch, until this process ends:
    // the record and the registry row name only the poll that started last, and
    // by this the listings and doctor still see that a poll of the perch runs
    // after that one has gone.
    auto polling = state_dir.disk().lock_shared(state_dir.polls_lock_file(cmd.id));
    if (!polling)
        platform::say(fmt::format("quill: {}; list and doctor may take perch {} for offline while this poll runs",
                                  polling.error().message, cmd.id));
    const auto record = InfoJson::make(cmd.id, cmd.mode, platform::current_pid(),
                                       cmd.session_id ? *cmd.session_id : cmd::session_id_for(state_dir, cmd.id), state,
                                       platform::get_parent_pid(), cwd);
    if (auto written = write_perch_record(state_dir, cmd.id, record); !written)
        return cmd::fail(fmt::format("cannot write {}", written.error().text()));
    // A psyche's presence belongs to whoever runs the psyche, not to its polls.
    // Without the marker senders spool instead, and this poll still finds their
    // messages at its next sweep.
    if (!cmd.psyche)
        if (auto marked = state_dir.disk().touch(state_dir.ready_file(cmd.id)); !marked)
            say(fmt::format("quill: {} is not shown online: cannot write {}", cmd.id, marked.error().text()));

    const auto timeout = std::max(std::chrono::milliseconds(std::min<std::uint64_t>(cmd.timeout, 0xFFFFFFFFu)), kMinCycle);
    auto listener = bind_listener(state_dir, cmd.id, timeout);
    if (!listener) {
        platform::say(listener.error());
        return 1;
    }
    PollLoop loop(cmd, state_dir, std::move(*listener), wrapper ? &*wrapper : nullptr);
    return loop.run();
}

}  // namespace quill
