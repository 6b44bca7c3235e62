#pragma once
// The psyche wrapper: the one-thread loop that keeps a live agent's Psyche (a
// headless Claude session serving the perch `<self_id>-psyche`) alive. Each pass
// runs one inner poll of the psyche perch and handles what it printed: a signoff,
// a control message (fire request, file drop), a pulse or an ordinary message,
// which goes to `claude --resume` and whose REPLY/NOTIFY markers go back out.
// Around the poll it checks for an orphaned Self, a due echo commune, a newer
// installed version, the perch's `ready` file and the daily refresh.
//
// The loop reports only through its debug log, which records lengths of message
// texts, never the texts themselves.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "live/wrapper/file_drop_arm.h"
#include "live/wrapper/fire_arm.h"
#include "live/wrapper/host.h"

namespace quill::wrapper {

// Limits on children: a hung child must not freeze the wrapper for ever.
inline constexpr std::chrono::seconds CLAUDE_RUN_LIMIT{900};
inline constexpr std::chrono::seconds ORPHAN_FIRE_LIMIT{600};
inline constexpr std::chrono::seconds INNER_POLL_MARGIN{300};
inline constexpr std::chrono::seconds ORPHAN_GRACE{5};

enum class RunEnd {
    CleanedUp,   // the loop ended and the psyche perch was soft-stopped
    HandedOver,  // a successor took over: exit 0 without clean-up
};

// The wrapper's debug log: `<psyche folder>/<self_id>.log`.
std::filesystem::path wrapper_log_path(const std::string& self_id);
// The instruction file every Psyche session starts from (created when missing).
std::filesystem::path psyche_instructions_path();
// The default text of psyche.md.
std::string default_psyche_instructions();

class WrapperState : public FireDispatcher, public FileDropDispatcher {
public:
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
    WrapperState(WrapperHost& host, std::string self_id, std::uint64_t period, std::uint32_t gen,
                 std::string session_name);

    RunEnd run();
    void log(const std::string& message);

    // The arms, per pass.
    bool check_orphan();
    void fire_echo_commune_if_due();
    void fire_echo_commune_inner(const std::string& session_uuid, bool force, bool forward_to_self);
    void fire_echo_commune_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source);
    // True when the successor started (the caller then ends without clean-up).
    bool perform_wrapper_handoff(const std::filesystem::path& target);
    std::uint64_t select_pulse_period();
    std::string compose_passive_context() const;
    FileDropOutcome process_file_drop(const std::string& kind, const std::string& path);
    std::optional<ChildResult> poll_psyche();

    // The claude module.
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
    Pass handle_output(const std::string& polled);
    // A signoff waits in the psyche's spool for the next inner poll.
    bool signoff_waiting();
    void route_markers(const std::string& output, const std::string& response);
    std::optional<std::string> resume_with(const std::string& cli, const std::string& input, std::int32_t& exit_code);

    WrapperHost& host_;
    std::int64_t started_epoch_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_forced_fire_;
};

}  // namespace quill::wrapper
