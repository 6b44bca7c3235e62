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
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cli/argv.h"
#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/event_line.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/listener.h"
#include "common/perch_end.h"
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
// run, or that ran but did not take over (it ended with an ordinary failure), is
// said once and tried again after a wait that doubles up to an hour; a changed
// file counts as a new install. (Under the wrapper the wrapper decides.)
class HandoffGate {
public:
    bool ready(const fs::path& exe) {
        const auto key = handoff::install_identity(exe);
        if (held_ && held_->key == key && Clock::now() < held_->until) return false;
        // A hold that is over stays kept: should the install fail again, the wait doubles.
        if (runs(exe)) return true;
        if (!hold(key).said_not_running)
            say(fmt::format("quill: the newer version {} does not run; this poll stays on its own version and "
                            "tries it again later",
                            exe.string()));
        held_->said_not_running = true;
        return false;
    }

    // The newer poll was started (or could not be) and did not take this poll's
    // place: `why` says how it ended.
    void did_not_take_over(const fs::path& exe, std::string_view why) {
        if (!hold(handoff::install_identity(exe)).said_not_taken_over)
            say(fmt::format("quill: the newer version {} did not take over ({}); this poll stays on its own version "
                            "and tries it again later",
                            exe.string(), why));
        held_->said_not_taken_over = true;
    }

private:
    struct Hold {
        std::string key;
        Clock::time_point until;
        std::chrono::seconds wait;
        bool said_not_running = false;
        bool said_not_taken_over = false;
    };

    // Holds `key` for the next wait; what was said of it stays said.
    Hold& hold(const std::string& key) {
        const bool again = held_ && held_->key == key;
        const auto wait = handoff::next_handoff_backoff(again ? std::optional(held_->wait) : std::nullopt);
        if (again) {
            held_->until = Clock::now() + wait;
            held_->wait = wait;
        } else {
            held_ = Hold{key, Clock::now() + wait, wait};
        }
        return *held_;
    }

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

// The perch record as it lies, to tell whether anyone wrote it meanwhile.
struct RecordLook {
    std::optional<platform::Entry> entry;
    std::optional<std::string> text;
    bool operator==(const RecordLook&) const = default;
};

RecordLook look_at_record(const StateDir& state, std::string_view id) {
    const fs::path path = state.info_file(id);
    RecordLook out;
    if (auto entry = state.disk().stat(path)) out.entry = *entry;
    if (auto text = state.disk().read(path)) out.text = std::move(*text);
    return out;
}

struct SuccessorEnd {
    poll::AfterSuccessor next;
    int exit_code = 0;  // this poll's, when it passes the end on
};

// "exited with code N", or "crashed with signal N" / "crashed with status 0x...".
std::string how_it_ended(const handoff::ProgramEnd& end) {
    if (!end.crashed) return fmt::format("exited with code {}", end.exit_code);
    if (end.signal != 0) return fmt::format("crashed with signal {}", end.signal);
    return fmt::format("crashed with status 0x{:08X}", static_cast<std::uint32_t>(end.exit_code));
}

// Runs the newer poll in this poll's place, with this poll's standard streams, and
// waits for it; a termination request to this poll is passed on to it. `state` is
// given for a one-shot poll: whether the newer poll wrote the perch record tells
// whether it got as far as taking a message.
SuccessorEnd run_successor(const fs::path& exe, const cli::Poll& cmd, const std::optional<StateDir>& state) {
    const RecordLook before = state ? look_at_record(*state, cmd.id) : RecordLook{};
    std::fflush(stdout);
    const auto rc = handoff::spawn_and_wait_inherit_stdio(exe, cli::handoff_poll_argv(cmd),
                                                          {{std::string(handoff::HANDOFF_CHILD_ENV), "1"}});
    const bool claimed = state && look_at_record(*state, cmd.id) != before;
    const int asked = terminated();
    const auto next = poll::after_successor(rc ? std::optional(*rc) : std::nullopt, asked != 0, cmd.once, claimed);
    if (next == poll::AfterSuccessor::StayOnOwnVersion) {
        handoff_gate().did_not_take_over(exe, rc ? "it " + how_it_ended(*rc) : rc.error());
        return {next};
    }
    if (!rc) {
        say(fmt::format("quill: handoff to {} failed: {}", exe.string(), rc.error()));
        return {next, 1};
    }
    if (asked == 0 && (rc->crashed || (rc->exit_code > 0 && rc->exit_code < 128)))
        say(fmt::format("quill: the newer version {} took this one-shot poll over and {}; this poll ends with it, as "
                        "it may have printed its message",
                        exe.string(), how_it_ended(*rc)));
    return {next, rc->exit_code};
}

// This poll, and when it was started by a handoff, the polls of the perch it took
// over from (each waits for the one it started): a stop may have noted any of them.
std::vector<NotedProcess> this_poll_and_those_it_took_over(std::string_view id) {
    std::vector<NotedProcess> out;
    std::uint32_t pid = platform::current_pid();
    if (const auto start = platform::process_start_time(pid)) out.push_back({pid, *start});
    if (platform::get_env(std::string(handoff::HANDOFF_CHILD_ENV)) != "1") return out;
    const auto table = platform::snapshot_ancestry(pid);
    if (!table) return out;
    for (int depth = 0; depth < 10; ++depth) {
        const auto row = table->find(pid);
        if (row == table->end() || row->second.parent == 0) break;
        pid = row->second.parent;
        if (!cli::process_polls(pid, id)) break;
        if (const auto start = platform::process_start_time(pid)) out.push_back({pid, *start});
    }
    return out;
}

// How long a poll that a stop named waits for the other polls of its perch to let
// the polls lock go before it takes `ready` away: ample for the poll that stop
// ends (its grace, then a forced end's wait). One that holds it longer serves
// the perch, and `ready` is left to it.
constexpr auto kStoppedPollWait = PERCH_END_GRACE + std::chrono::seconds(3);

// The perch's stop note as it lies: looked at before the poll reads it, so that a
// note written after that look is read again at the next.
std::optional<platform::Entry> look_at_stop_note(const StateDir& state, std::string_view id) {
    auto entry = state.disk().stat(state.perch_file(id, StateDir::PerchFile::StoppedPolls));
    if (!entry) return std::nullopt;
    return *entry;
}

// The shared hold on the perch's polls lock, by which this poll says it runs;
// nothing (said) when it cannot be taken.
std::optional<platform::FileLock> hold_polls_lock(const StateDir& state, std::string_view id) {
    auto polling = state.disk().lock_shared(state.polls_lock_file(id));
    if (polling) return std::move(*polling);
    say(fmt::format("quill: {}; list and doctor may take perch {} for offline while this poll runs",
                    polling.error().message, id));
    return std::nullopt;
}

// Leaves a perch that a stop named this poll for: its listener ends first (what
// senders queued is stored as it ends), then `ready` goes unless another poll of
// the perch still runs. Whether `ready` was there when this poll looked says
// nothing of who made it since: the stop may have taken it away after the look,
// so that this poll made it again, or a poll started after the stop may have made
// it. So this poll gives up its own hold on the polls lock and takes the lock
// whole: taken, no other poll runs, and `ready` is removed while it is held (a
// poll starting meanwhile waits for it, and makes `ready` after). Another poll
// holding it past the wait serves the perch, and `ready` is left to it.
void leave_stopped_perch(const StateDir& state, const cli::Poll& cmd, std::optional<PerchListener>& listener,
                         std::optional<platform::FileLock>& polling) {
    listener.reset();
    // A psyche's presence belongs to whoever runs the psyche, not to its polls.
    if (cmd.psyche) return;
    polling.reset();
    const auto until = Clock::now() + kStoppedPollWait;
    for (;;) {
        if (auto alone = state.disk().try_lock(state.polls_lock_file(cmd.id))) {
            (void)state.disk().remove(state.ready_file(cmd.id));
            return;
        }
        // A stop asking this poll to end takes `ready` away itself after it.
        if (Clock::now() >= until || terminated() != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Writes the perch record, shows the perch ready (not a psyche's) and binds its
// listener, which registers it: at start, and again when a newer version did not
// take over. The error is the line to say. No listener: the perch was stopped
// while this poll was claiming it (said here); the poll ends as a stopped one does,
// having let `polling` go.
std::expected<std::optional<PerchListener>, std::string> claim_perch(const StateDir& state, const cli::Poll& cmd,
                                                                     const InfoJson& record,
                                                                     const std::vector<NotedProcess>& noted_as,
                                                                     std::optional<platform::FileLock>& polling) {
    if (auto written = write_perch_record(state, cmd.id, record); !written)
        return std::unexpected(fmt::format("quill: cannot write {}", written.error().text()));
    // A psyche's presence belongs to whoever runs the psyche, not to its polls.
    // Without the marker senders spool instead, and this poll still finds their
    // messages at its next sweep.
    if (!cmd.psyche)
        if (auto marked = state.disk().touch(state.ready_file(cmd.id)); !marked)
            say(fmt::format("quill: {} is not shown online: cannot write {}", cmd.id, marked.error().text()));
    const auto timeout = std::max(std::chrono::milliseconds(std::min<std::uint64_t>(cmd.timeout, 0xFFFFFFFFu)), kMinCycle);
    auto listener = bind_listener(state, cmd.id, timeout);
    if (!listener) return std::unexpected(std::move(listener.error()));
    // A stop that came while this poll was starting found no record or row naming
    // it and noted it instead; `ready` it took away may have been made again here.
    // Ending now, before anything is taken, keeps the perch stopped.
    if (stop_noted_any(state, cmd.id, noted_as)) {
        std::optional<PerchListener> bound(std::move(*listener));
        leave_stopped_perch(state, cmd, bound, polling);
        say(fmt::format("quill: perch {} was stopped while this poll started; ending", cmd.id));
        return std::optional<PerchListener>();
    }
    return std::optional<PerchListener>(std::move(*listener));
}

class PollLoop {
public:
    PollLoop(const cli::Poll& cmd, StateDir state, InfoJson record, PerchListener listener,
             std::optional<platform::FileLock> polling, std::vector<NotedProcess> noted_as,
             std::optional<platform::Entry> note_seen, const platform::ParentWatch* parent)
        : cmd_(cmd), state_(std::move(state)), record_(std::move(record)), listener_(std::move(listener)),
          polling_(std::move(polling)), noted_as_(std::move(noted_as)), parent_(parent),
          pulse_path_(pulse_file_path(state_, cmd.id)), note_seen_(std::move(note_seen)) {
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
        // An alarm the spool would not take, or one waiting for the alarm file's
        // lock, stays due; it is tried again at the pace of the spool sweep, not on
        // every turn.
        if (now >= alarm_retry_at_ && drain_due_into_cache(state_, alarms_, cmd_.id, pulse_path_, alarm_notes_) > 0)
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
        // A stop named this poll while it ran, and a poll still starting then may
        // have made `ready` again after it went: this poll ends all the same.
        if (!cmd_.psyche && noted_by_a_stop()) {
            leave_stopped_perch(state_, cmd_, listener_, polling_);
            return Exit::Done;
        }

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

    // Whether the perch's stop note, read again only when it has changed since
    // the last look, names this poll.
    bool noted_by_a_stop() {
        auto now = look_at_stop_note(state_, cmd_.id);
        if (now == note_seen_) return false;
        note_seen_ = std::move(now);
        return stop_noted_any(state_, cmd_.id, noted_as_);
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
        // The newer poll holds the polls lock for itself; held here too, it would
        // keep one that a stop named from taking `ready` away.
        polling_.reset();
        // From here this process only waits for the newer poll; a termination
        // request to it is passed on, so ending this poll ends the one listening.
        const SuccessorEnd end = run_successor(exe, cmd_, cmd_.once ? std::optional(state_) : std::nullopt);
        if (end.next == poll::AfterSuccessor::PassOn) std::exit(end.exit_code);
        return claim_again();
    }

    // The newer version did not take over: this poll takes its perch back as it
    // took it at start, unless the perch was stopped meanwhile.
    Exit claim_again() {
        if (!cmd_.psyche && !state_.disk().exists(state_.ready_file(cmd_.id))) return Exit::Done;
        polling_ = hold_polls_lock(state_, cmd_.id);
        note_seen_ = look_at_stop_note(state_, cmd_.id);
        auto listener = claim_perch(state_, cmd_, record_, noted_as_, polling_);
        if (!listener) {
            say(listener.error());
            return Exit::Failed;
        }
        if (!*listener) return Exit::Done;
        listener_.emplace(std::move(**listener));
        return Exit::Continue;
    }

    const cli::Poll& cmd_;
    StateDir state_;
    InfoJson record_;  // as written at start, and written again when a handoff did not take
    std::optional<PerchListener> listener_;
    std::optional<platform::FileLock> polling_;  // the shared hold on the perch's polls lock
    std::vector<NotedProcess> noted_as_;  // this poll and those it took over from, as a stop notes them
    const platform::ParentWatch* parent_;
    std::optional<Spool> spool_;
    bool spool_unread_ = false;  // the last look at the spool failed
    Clock::time_point alarm_retry_at_{};  // no drain before this after a store or the lock failed
    AlarmDrainNotes alarm_notes_;
    fs::path pulse_path_;
    fs::path workdir_;
    std::vector<AlarmEntry> alarms_;
    std::optional<fs::file_time_type> alarms_mtime_;
    std::optional<Clock::time_point> pulse_deadline_;
    std::set<std::pair<std::string, fs::file_time_type>> announced_;
    Clock::time_point last_sweep_{};
    Clock::time_point last_handoff_check_{};
    std::optional<platform::Entry> note_seen_;  // the stop note as this poll last looked at it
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
    // the newer poll takes over before this one registers anything. One that does
    // not take over leaves this poll to start here, on its own version.
    if (auto exe = handoff_held() ? std::nullopt : handoff::handoff_available()) {
        if (under_wrapper()) {
            platform::say(fmt::format("HANDOFF_DEFER:{}", cmd.id));
            return 2;
        }
        if (handoff_gate().ready(*exe)) {
            std::optional<StateDir> watched;
            if (cmd.once) watched = open_state();
            const SuccessorEnd end = run_successor(*exe, cmd, watched);
            if (end.next == poll::AfterSuccessor::PassOn) return end.exit_code;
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
    // Marked as this perch's, for its whole life: a stop of this state directory
    // signals only a pid it finds marked here.
    mark_serving_for_life(state_dir, cmd.id);
    // Held, shared with every other poll of the perch, until this process ends
    // (or a stop names it, or a newer poll takes its place): the record and the
    // registry row name only the poll that started last, and by this the listings
    // and doctor still see that a poll of the perch runs after that one has gone.
    auto polling = hold_polls_lock(state_dir, cmd.id);
    const auto record = InfoJson::make(cmd.id, cmd.mode, platform::current_pid(),
                                       cmd.session_id ? *cmd.session_id : cmd::session_id_for(state_dir, cmd.id), state,
                                       platform::get_parent_pid(), cwd);
    auto noted_as = this_poll_and_those_it_took_over(cmd.id);
    auto note_seen = look_at_stop_note(state_dir, cmd.id);
    auto listener = claim_perch(state_dir, cmd, record, noted_as, polling);
    if (!listener) {
        platform::say(listener.error());
        return 1;
    }
    if (!*listener) return 0;
    PollLoop loop(cmd, state_dir, record, std::move(**listener), std::move(polling), std::move(noted_as),
                  std::move(note_seen), wrapper ? &*wrapper : nullptr);
    return loop.run();
}

}  // namespace quill
