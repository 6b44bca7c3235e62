#pragma once
// The psyche wrapper: the one-thread loop that keeps a live agent's Psyche (a
// headless Claude session serving the perch `<self_id>-psyche`) alive. Each pass
// runs one inner poll of the psyche perch and handles what it printed: a signoff,
// a control message (fire request, file drop), a pulse or an ordinary message,
// which goes to `claude --resume` and whose REPLY/NOTIFY markers go back out.
// Around the poll it checks for an orphaned Self, a due echo commune, a newer
// installed version, the perch's `ready` file and the daily refresh.
//
// The loop reports through its debug log, which records lengths of message texts,
// never the texts themselves; Self is told, in one message each, of a message its
// psyche's session kept failing on and of a final session that did not run.
//
// Asked to end (a termination request), the wrapper loses nothing it took: a
// message its inner poll printed, or that its session was answering when the run
// was ended, goes back to the psyche's spool as it was sent, ahead of the waiting
// messages (no failure of the session: nothing counted, no back-off); a final
// commune whose final session was ended is kept as when that session fails. Then it
// ends the way it ends normally.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/state_dir.h"
#include "live/wrapper/file_drop_arm.h"
#include "live/wrapper/fire_arm.h"
#include "live/wrapper/host.h"
#include "live/wrapper/host_failure.h"
#include "live/wrapper/loop_rules.h"

namespace quill::wrapper {

// Limits on children: a hung child must not freeze the wrapper for ever.
inline constexpr std::chrono::seconds CLAUDE_RUN_LIMIT{900};
inline constexpr std::chrono::seconds ORPHAN_FIRE_LIMIT{600};
inline constexpr std::chrono::seconds INNER_POLL_MARGIN{300};
inline constexpr std::chrono::seconds ORPHAN_GRACE{5};
// How long a wrapper that hands over waits for a sign that its successor took over
// (it names itself in the pid file, takes the saved state, or its inner poll
// listens) before it takes the successor for hung, ends it and stays. A successor
// that takes the saved state shows it within moments of its start.
inline constexpr std::chrono::seconds SUCCESSOR_TAKEOVER_LIMIT{30};
// How long an ended successor may take to be gone before the wrapper reports that
// it still runs.
inline constexpr std::chrono::seconds SUCCESSOR_END_LIMIT{10};
// How long a child the wrapper waits on has to end when the wrapper is asked to end
// (an inner poll puts back what it holds) before it is ended at once: well within
// the grace the one who asked gives the wrapper.
inline constexpr std::chrono::milliseconds CHILD_END_GRACE{1000};

// How a handoff attempt ended.
enum class HandoffOutcome {
    HandedOver,        // the successor took over: the caller ends without clean-up
    SpawnFailed,       // the successor could not be started
    NotTakenOver,      // it started but ended, or was ended, before it took over
    EarlierStillRuns,  // an earlier successor that could not be ended still runs: none started
    AskedToEnd,        // this wrapper was asked to end before the successor took over: it is left to run
};

enum class RunEnd {
    CleanedUp,   // the loop ended and the psyche perch was soft-stopped
    HandedOver,  // a successor took over: exit 0 without clean-up
};

// The wrapper's debug log: `<psyche folder>/<self_id>.log`.
std::filesystem::path wrapper_log_path(const StateDir& state, const std::string& self_id);
// The instruction file every Psyche session starts from (created when missing).
std::filesystem::path psyche_instructions_path(const StateDir& state);
// The default text of psyche.md.
std::string default_psyche_instructions();

class WrapperState : public FireDispatcher, public FileDropDispatcher {
public:
    // The state directory the wrapper was started with, kept for its whole run.
    StateDir state_dir;
    std::string self_id;
    std::string psyche_id;
    std::string session_uuid;
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name;
    std::uint32_t iteration = 0;
    std::filesystem::path log_path;
    std::filesystem::path exe;
    std::string cli_binary = "claude";
    std::chrono::steady_clock::time_point last_fresh_launch;
    std::optional<std::uint64_t> next_pulse_override;
    bool hydrated_from_handoff = false;

    // Cold, or rehydrated from wrapper-state.json when VEY_WRAPPER_HANDOFF is set.
    // A period of 0 is taken as 1 s.
    WrapperState(WrapperHost& host, StateDir state_dir, std::string self_id, std::uint64_t period, std::uint32_t gen,
                 std::string session_name);

    RunEnd run();
    void log(const std::string& message);

    // The arms, per pass.
    bool check_orphan();
    void fire_echo_commune_if_due();
    void fire_echo_commune_inner(const std::string& session_uuid, bool force, bool forward_to_self);
    void fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source);
    // Starts the successor and waits until it took over or is gone; the psyche is
    // not served meanwhile (two wrappers would share one session). A `quiet`
    // attempt logs no spawn failure: it was logged at the first one.
    HandoffOutcome perform_wrapper_handoff(const std::filesystem::path& target, bool quiet = false);
    std::uint64_t select_pulse_period();
    std::string compose_passive_context() const;
    FileDropOutcome process_file_drop(const std::string& kind, const std::string& path);
    std::optional<ChildResult> poll_psyche();

    // The claude module.
    // Starts a new session; once it has started, session_uuid names it. One that
    // does not start leaves the session in use, if one started before, serving on;
    // before anything is given to a psyche whose session never started, it is
    // started again.
    void init_session();
    void drain_stale_init_signoffs();
    std::optional<std::string> resume_session_checked(const std::string& output);
    std::pair<std::optional<std::string>, std::int32_t> resume_session_with_exit(const std::string& envelope);
    // The recovered session's answer to the pulse, when a retry got one.
    std::optional<std::string> handle_pulse_trigger_recovery(const std::string& pulse);
    bool final_session(const std::string& text);
    void cleanup();

    // FireDispatcher / FileDropDispatcher.
    void dispatch_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) override;
    void log_line(const std::string& msg) override { log(msg); }
    const std::string& owner_id() const override { return self_id; }
    FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) override {
        return process_file_drop(kind, path);
    }

private:
    enum class Pass { Next, End, HandedOver };
    Pass one_pass(std::uint32_t& consecutive_empty);
    // A handoff attempt from the check before the poll or after a deferral: skipped
    // while a failed attempt to the same install holds the wrapper on its version.
    bool try_handoff(const std::filesystem::path& target, bool from_defer);
    void hold_handoff(const std::string& install, bool quiet);
    struct Successor {
        std::uint32_t pid = 0;
        std::vector<std::string> args;
    };
    // Looks at the successor until it took over, ended, or the limit passed.
    Takeover successor_took_over(const Successor& successor, bool state_saved);
    SuccessorSigns look_at(const Successor& successor, bool state_saved);
    // Ends it for real; false (and logged) when it still runs after the wait.
    bool end_successor(const Successor& successor);
    // Serving on after a successor did not take over: the pid file names this
    // wrapper again where it names that successor (under the agent's lock, as a
    // handoff passes it on); a file a stop removed or a revive rewrote stays.
    void take_back_pid_file(std::uint32_t successor);
    Pass handle_output(const std::string& output);
    // A signoff waits in the psyche's spool for the next inner poll.
    bool signoff_waiting();
    void route_markers(const std::string& output, const std::string& response);
    // The session did not take the message the inner poll printed as `polled`: it
    // goes back to the psyche's spool as it arrived, ahead of the waiting messages,
    // or, failing for the MAX_FAILED_RUNS_PER_MESSAGE-th time in a row, is set aside
    // there and Self is told. Then the wrapper waits (longer each time) before it
    // polls again.
    void put_back_unanswered(const std::string& polled, const std::string& why);
    // Asked to end, the wrapper hands what the inner poll printed as `polled` (`when`
    // says at which step) back to the psyche's spool, unless it is no message.
    void put_back_on_end(const std::string& polled, const std::string& when);
    // Whether the wrapper was asked to end; said in the log once.
    bool ending();
    struct Resumed {
        std::optional<std::string> response;  // only from a run that answered
        std::int32_t exit_code = 0;           // 127 when it could not start, 124 at the time limit
        HostVerdict verdict;
    };
    Resumed resume_with(const std::string& cli, const std::string& input);
    // The run that starts a session (init_session), judged as a run is: the session
    // started when the run answered or exited 0 without a word.
    Resumed start_session();
    // A session that never started is started before the psyche is given anything:
    // nothing when one runs (or now started), else how its start ended, as the run
    // of the input that waited on it.
    std::optional<Resumed> start_if_never_started();
    // `output` framed, with the passive context, to the session.
    Resumed resume_message(const std::string& output);
    // The last Claude run; false only when it failed and the final commune it
    // carried could be neither kept in the psyche's spool nor handed back to Self.
    bool run_final_session(const std::string& signoff);
    // A final commune whose final session did not run (`why`): kept in the psyche's
    // spool for its next session, Self told where when `tell_self`; when it cannot
    // be kept, handed back to Self whole. False when neither happened.
    bool keep_final_commune(const std::string& commune, const std::string& why, bool tell_self);
    // One message to Self from the psyche perch; `what` names it in the log.
    bool tell_self(const std::string& text, const std::string& what);

    WrapperHost& host_;
    std::int64_t started_epoch_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_forced_fire_;
    // The last handoff that failed: to which install (its path and file state, so a
    // changed install counts as new), until when the wrapper stays on its own
    // version, and the back-off that got it there.
    struct HandoffHold {
        std::string install;
        std::chrono::steady_clock::time_point until;
        std::chrono::seconds backoff;
    };
    std::optional<HandoffHold> handoff_hold_;
    // The failed runs in a row of the message in hand, and the wait before a
    // message the session failed on is polled again (0 while runs succeed).
    FailedRuns failed_runs_;
    std::chrono::seconds failed_backoff_{0};
    // A successor that was ended but was still running after the wait: no other is
    // started while it runs.
    std::optional<Successor> unended_successor_;
    bool said_ending_ = false;
    // Whether session_uuid names a session that started (its first run exited 0 or
    // answered): a psyche is never given anything in a session that did not.
    bool session_started_ = false;
};

}  // namespace quill::wrapper
