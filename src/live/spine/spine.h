#pragma once
// The Spine supervisor and its Touch health check.
//
// `live boot-spine <ID>` starts `_spine-wrapper <ID> <ID>-touch` detached. The
// Spine serves the perch <ID> (kind `spine`), starts the Touch `_touch-wrapper`
// (perch <ID>-touch, kind `touch`) and restarts it when it dies, at most
// TOUCH_RESTARTS times per TOUCH_RESTART_WINDOW. The Touch scans the ready psyche
// perches every scan interval and reports a wrapper seen dead on two scans in a
// row to the Spine as "PSYCHE_DEAD: <psyche id>". The Spine checks the report
// itself (the psyche still ready, its wrapper really gone), revives the agent with
// `live revive <self id>` at most REVIVALS per agent per REVIVAL_WINDOW, and tells
// the agent's own perch what it did. A Spine that gives its Touch up tells the
// agent of every ready psyche, once, that it is no longer watched. Both end when their perch's `ready` goes or
// on a termination signal; the Touch also ends when its Spine is gone.
//
// Each keeps a log in its perch folder (spine.log, touch.log): one line per event,
// message lengths rather than message text.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_dir.h"
#include "common/types.h"
#include "platform/file_lock.h"

namespace quill::spine {

inline constexpr std::size_t TOUCH_RESTARTS = 5;
inline constexpr std::chrono::minutes TOUCH_RESTART_WINDOW{10};
inline constexpr std::size_t REVIVALS = 3;
inline constexpr std::chrono::hours REVIVAL_WINDOW{1};
inline constexpr std::chrono::seconds DEFAULT_SCAN_INTERVAL{60};
// Milliseconds between two scans of the Touch (tests shorten it).
inline constexpr const char* SCAN_INTERVAL_ENV = "QUILL_TOUCH_INTERVAL_MS";
// Set by the Spine for its Touch: the Spine's pid, whose end ends the Touch.
inline constexpr const char* SPINE_PID_ENV = "QUILL_SPINE_PID";
// The longest a revive may run before it is ended.
inline constexpr std::chrono::seconds REVIVE_TIME_LIMIT{120};

// Starts `_spine-wrapper <id> <id>-touch` detached and waits (at most 10 s) until it
// serves its perch: its pid, or the one-line reason it did not start.
std::expected<std::uint32_t, std::string> boot(const StateDir& state, const std::string& id);

// "<id>-touch".
std::string touch_id_for(std::string_view spine_id);

// The scan interval from the environment's text: whole milliseconds from 50 to
// one day; anything else (or nothing) gives the default.
std::chrono::milliseconds scan_interval_from(const std::optional<std::string>& text);

// The log file of a Spine or Touch perch.
std::filesystem::path log_path(const StateDir& state, std::string_view perch_id, PerchState kind);
// Appends "<UTC time> <line>" to the log through `disk` (the state directory's;
// never through a link); failures ignored.
void log_line(platform::Disk& disk, const std::filesystem::path& log, std::string_view line);

// Sets up the perch of a Spine or Touch run by this process: takes the perch's
// owner lock (so one process serves it), writes its record (this pid, the given
// kind) and its `ready`. An error when another process holds the lock.
std::expected<platform::FileLock, std::string> claim_perch(const StateDir& state, std::string_view id, PerchState kind);

// The pid of the process serving a Spine or Touch perch right now: its record is
// of that kind, `ready` is present and the pid runs this program.
std::optional<std::uint32_t> running_pid(const StateDir& state, std::string_view id, PerchState kind);

// The text the Spine sends the agent after handling a report.
struct ReviveOutcome {
    enum class Kind { Revived, Failed, LimitReached } kind = Kind::Revived;
    std::optional<std::uint32_t> new_pid;  // Revived: the pid file's new wrapper
    std::string reason;                    // Failed: why, one line
};
std::string compose_notice(std::string_view self_id, const ReviveOutcome& outcome);

// Why the Spine gave its Touch up, one line: the program file it starts the
// Touch from is gone (a version folder swept away under it), else the error of
// the last start that failed, else that the Touch kept dying.
std::string touch_lost_reason(bool program_exists, const std::filesystem::path& program,
                              const std::optional<std::string>& last_start_error);

// The text the Spine sends an agent, once, when its Touch is given up: its
// psyche is no longer watched, why, and how to watch it again.
std::string compose_unwatched_notice(std::string_view self_id, std::string_view spine_id, std::string_view reason);

// The argument list of the revive: `live revive <self_id>` and `--period <p>` when
// a period is recorded; an id that begins with '-' comes last, after "--".
std::vector<std::string> revive_args(std::string_view self_id, std::optional<std::uint64_t> period);

// The agent's pulse period: `period` (whole seconds) in its status file when it
// holds one, else the period its running wrapper was started with; nothing when
// neither is known (the revive then uses its default).
std::optional<std::uint64_t> recorded_period(const StateDir& state, std::string_view self_id);

// Runs `live revive` for the agent as a child of this process (time-limited, in
// the agent's recorded working folder when it has one) and reads the new pid.
ReviveOutcome revive_agent(const StateDir& state, std::string_view self_id);

}  // namespace quill::spine
