// What the Spine, the Touch, boot-spine and reboot share: perch claiming, logs,
// the revive and the notice the agent receives.
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/id_validate.h"
#include "common/perch_end.h"
#include "common/roost.h"
#include "common/time.h"
#include "live/spine/spine.h"
#include "live/spine/wrapper_pid.h"
#include "live/versioning.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/path_text.h"

namespace quill::spine {
namespace {

namespace fs = std::filesystem;

// The first line of a child's error output, for a one-line notice.
std::string first_line(std::string_view text) {
    // With no line end, find_first_of gives npos and the whole text is kept; the line is then
    // capped at 200 bytes.
    const auto end = text.find_first_of("\r\n");
    std::string line(text.substr(0, end));
    if (line.size() > 200) line.resize(200);
    return line;
}

}  // namespace

std::string touch_id_for(std::string_view spine_id) { return std::string(spine_id) + "-touch"; }

std::chrono::milliseconds scan_interval_from(const std::optional<std::string>& text) {
    // At most nine digits keeps the value below 10^9, so the accumulation below cannot overflow.
    // Leading zeros pass, so "0050" is 50 ms.
    if (!text || text->empty() || text->size() > 9) return DEFAULT_SCAN_INTERVAL;
    std::uint64_t ms = 0;
    for (char c : *text) {
        // A sign, space or decimal point anywhere gives the default rather than a partial value.
        if (c < '0' || c > '9') return DEFAULT_SCAN_INTERVAL;
        ms = ms * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // 86,400,000 ms is one day; "49" and "86400001" both give the 60 s default.
    if (ms < 50 || ms > 86'400'000) return DEFAULT_SCAN_INTERVAL;
    return std::chrono::milliseconds(ms);
}

fs::path log_path(const StateDir& state, std::string_view perch_id, PerchState kind) {
    return state.perch_file(perch_id, kind == PerchState::Spine ? StateDir::PerchFile::SpineLog : StateDir::PerchFile::TouchLog);
}

void log_line(platform::Disk& disk, const fs::path& log, std::string_view line) {
    // The append's result is dropped: a log that cannot be written never stops the Spine or Touch.
    const auto now = static_cast<std::int64_t>(now_epoch_or_zero());
    (void)disk.append(log, fmt::format("{} {}\n", format_utc_iso(now), line));
}

std::expected<platform::FileLock, std::string> claim_perch(const StateDir& state, std::string_view id, PerchState kind) {
    const fs::path dir = state.perch(id);
    // The perch folder must exist before the lock file inside it can be taken.
    if (auto made = ensure_dir(dir); !made) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), made.error()));
    auto lock = state.disk().try_lock(state.perch_file(id, StateDir::PerchFile::OwnerLock));
    // The lock is taken before anything is written, so a second claimant fails without touching
    // the record or `ready` of the process that serves the perch.
    if (!lock) return std::unexpected(fmt::format("{} {} is already served by another process", perch_state_name(kind), id));
    // Marked as this perch's for its whole life: `reboot` and the session clean-up
    // signal the pid its record names only while it holds this mark.
    mark_serving_for_life(state, id);
    const auto record = InfoJson::make(std::string(id), std::string(perch_state_name(kind)), platform::current_pid(),
                                       "", kind, std::nullopt, std::nullopt);
    if (!write_perch_record(state, id, record))
        return std::unexpected(fmt::format("cannot write {}", state.info_file(id).string()));
    // `ready` comes last, after the record naming this pid: running_pid needs both, and boot()
    // polls it until it returns the new child's pid.
    if (!state.disk().touch(state.ready_file(id)))
        return std::unexpected(fmt::format("cannot create {}", state.ready_file(id).string()));
    // The caller must keep the returned lock for as long as it serves the perch.
    return std::move(*lock);
}

std::optional<std::uint32_t> running_pid(const StateDir& state, std::string_view id, PerchState kind) {
    // An id that fails validation gives nothing before any perch path is built from it.
    if (!validate_agent_id(id)) return std::nullopt;
    if (!state.disk().exists(state.ready_file(id))) return std::nullopt;
    const auto record = read_perch_record(state, id);
    if (!record || record->state != kind) return std::nullopt;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    // The pid must still run this program, so a recorded pid since reused by another process is
    // not reported.
    if (!pid || !platform::is_own_program(*pid)) return std::nullopt;
    return *pid;
}

std::string compose_notice(std::string_view self_id, const ReviveOutcome& outcome) {
    switch (outcome.kind) {
        case ReviveOutcome::Kind::Revived:
            // new_pid is empty when no pid file could be read after the revive; the notice then
            // leaves the pid out.
            return outcome.new_pid
                       ? fmt::format("SPINE: the Psyche of {} had stopped; revived it (wrapper pid {})", self_id,
                                     *outcome.new_pid)
                       : fmt::format("SPINE: the Psyche of {} had stopped; revived it", self_id);
        case ReviveOutcome::Kind::Failed:
            return fmt::format("SPINE: the Psyche of {} has stopped and could not be revived: {}. Run: $LIVE revive {}",
                               self_id, outcome.reason, self_id);
        case ReviveOutcome::Kind::LimitReached:
            return fmt::format(
                "SPINE: the Psyche of {} has stopped again; not revived ({} revivals within the hour). Run: $LIVE revive {}",
                self_id, REVIVALS, self_id);
    }
    // Reached only for a value outside the three kinds; it gives empty text.
    return {};
}

std::string touch_lost_reason(bool program_exists, const fs::path& program,
                              const std::optional<std::string>& last_start_error) {
    if (!program_exists) return fmt::format("the program file it runs from, {}, is gone", program.string());
    if (last_start_error) return fmt::format("it cannot be started: {}", *last_start_error);
    // The start window allows TOUCH_RESTARTS + 1 starts, so with the defaults this reads "it died
    // 6 times within 10 minutes".
    return fmt::format("it died {} times within {} minutes", TOUCH_RESTARTS + 1, TOUCH_RESTART_WINDOW.count());
}

std::string compose_unwatched_notice(std::string_view self_id, std::string_view spine_id, std::string_view reason) {
    return fmt::format(
        "SPINE: the Psyche of {} is no longer watched: Spine {} gave up its health check ({}), so a Psyche that stops "
        "will not be revived. Run: $QUILL reboot {}",
        self_id, spine_id, reason, spine_id);
}

std::vector<std::string> revive_args(std::string_view self_id, std::optional<std::uint64_t> period) {
    std::vector<std::string> args{"live", "revive"};
    // An id that begins with '-' would read as an option: it goes after "--".
    const bool dash = self_id.starts_with('-');
    // Examples: "ag" with period 30 gives live revive ag --period 30, and "-x" with no period
    // gives live revive -- -x.
    if (!dash) args.emplace_back(self_id);
    if (period) {
        args.emplace_back("--period");
        args.push_back(std::to_string(*period));
    }
    if (dash) {
        args.emplace_back("--");
        args.emplace_back(self_id);
    }
    return args;
}

std::optional<std::uint64_t> recorded_period(const StateDir& state, std::string_view self_id) {
    if (!validate_agent_id(self_id)) return std::nullopt;
    // A status file's period wins; a status without one falls through to the wrapper's start
    // period.
    if (const auto status = live::read_psyche_status(state, std::string(self_id)); status && status->period)
        return status->period;
    return running_wrapper_period(state, self_id);
}

ReviveOutcome revive_agent(const StateDir& state, std::string_view self_id) {
    platform::RunOptions options;
    options.args = revive_args(self_id, recorded_period(state, self_id));
    options.time_limit = REVIVE_TIME_LIMIT;
    // `live revive` runs in another folder (below): it is told this state
    // directory in a form that names it from there too.
    if (auto home = state.environment_for_child()) options.env = platform::environment_with({*home});
    // `live revive` records its use in the agent's project: run it where the agent works.
    if (const auto record = read_perch_record(state, self_id); record && record->cwd) {
        std::error_code ec;
        const fs::path there = platform::path_from_utf8(*record->cwd);
        // The error_code keeps is_directory from throwing; a folder that is gone or unreadable
        // leaves cwd unset.
        if (fs::is_directory(there, ec)) options.cwd = there;
    }
    const auto run = platform::run_process(platform::own_executable(), options);
    if (!run) return {ReviveOutcome::Kind::Failed, std::nullopt, run.error()};
    // A run that hits REVIVE_TIME_LIMIT is reported as failed regardless of its exit code.
    if (run->timed_out)
        return {ReviveOutcome::Kind::Failed, std::nullopt,
                fmt::format("live revive did not finish within {} s", REVIVE_TIME_LIMIT.count())};
    if (run->exit_code != 0) {
        const auto line = first_line(run->stderr_bytes);
        // Without any error output, the exit code alone is the reason.
        return {ReviveOutcome::Kind::Failed, std::nullopt,
                line.empty() ? fmt::format("live revive exited with {}", run->exit_code) : line};
    }
    // Success means only a zero exit; the new pid is whatever the pid file names now, possibly
    // nothing.
    return {ReviveOutcome::Kind::Revived, read_wrapper_pid(state, self_id), {}};
}

}  // namespace quill::spine
