#include "live/start.h"

#include <fmt/format.h>

#include <ctime>
#include <set>
#include <system_error>
#include <thread>

#include "cli/argv.h"
#include "common/id_validate.h"
#include "common/perch_end.h"
#include "common/presence.h"
#include "common/roost.h"
#include "common/types.h"
#include "live/host_trial.h"
#include "live/spine/wrapper_pid.h"
#include "live/versioning.h"
#include "live/wrapper/loop_rules.h"
#include "live/wrapper/pid_file.h"
#include "live/wrapper/wrapper.h"
#include "platform/clock.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "platform/program_search.h"
#include "platform/run.h"
#include "platform/safe_file.h"
#include "platform/diagnostic.h"

namespace quill::live {

namespace fs = std::filesystem;

namespace {

std::string invalid_id(const std::string& id) {
    return fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", id);
}

// `ready` is created (or left as it is) without following a link planted in its
// place: a link would have us create a file wherever it points.
bool touch(const StateDir& state, const fs::path& p) { return state.disk().touch(p).has_value(); }

// The whole of `text` in `path`, created or emptied first, never through a link.
bool write_nofollow(platform::Disk& disk, const fs::path& path, std::string_view text) {
    return disk.write(path, text).has_value();
}

// `from`'s bytes into `to`, replacing it; a link at either end is refused.
std::expected<void, std::string> copy_nofollow(const StateDir& state, const fs::path& from, const fs::path& to) {
    const auto content = state.disk().read(from);
    if (!content) return std::unexpected(content.error().message);
    if (!write_nofollow(state.disk(), to, *content)) return std::unexpected(fmt::format("cannot write {}", to.string()));
    return {};
}

// One start, revive or stop of `id` at a time: the lock is held from the check for
// a running wrapper until the new wrapper's pid file is written (or the start has
// failed), so a second start waits and then finds the first one's wrapper.
std::expected<platform::FileLock, std::string> lock_agent(const StateDir& state, const std::string& id) {
    auto lock = state.disk().lock(wrapper::psyche_wrapper_lock_file(state, id));
    if (!lock) return std::unexpected(fmt::format("cannot lock the start of {}: {}", id, lock.error().message));
    return std::move(*lock);
}

// Creates a perch's folder, its record when missing, and `ready`.
std::expected<void, std::string> ensure_perch(const StateDir& state, const std::string& id, const InfoJson& record) {
    const fs::path dir = state.perch(id);
    if (auto made = ensure_dir(dir); !made) return std::unexpected(made.error());
    if (!platform::is_own_plain_dir(dir))
        return std::unexpected(fmt::format("perch folder {} is a symbolic link or not ours", dir.string()));
    if (!state.disk().exists(state.info_file(id)) && !write_perch_record(state, id, record))
        return std::unexpected(fmt::format("cannot write {}", state.info_file(id).string()));
    if (!touch(state, state.ready_file(id))) return std::unexpected(fmt::format("cannot write {}", state.ready_file(id).string()));
    return {};
}

InfoJson busy_record(const std::string& id, const std::string& mode, PerchState state,
                     std::optional<std::uint32_t> parent_pid, std::string session_id,
                     std::optional<std::string> cwd) {
    InfoJson info = InfoJson::make(id, mode, 0, std::move(session_id), state, parent_pid, std::move(cwd));
    info.pid = std::string("BUSY");
    return info;
}

// A process of this program below the wrapper, with the command line it ran and
// its start when it was listed.
struct OwnChild {
    std::uint32_t pid = 0;
    std::vector<std::string> command_line;
    std::uint64_t start = 0;
};

// Own-program processes below `root` in the process tree (a wrapper's inner poll).
std::vector<OwnChild> own_descendants(std::uint32_t root) {
    std::vector<OwnChild> out;
    const auto table = platform::snapshot_processes();
    if (!table) return out;
    std::set<std::uint32_t> tree{root};
    bool grew = true;
    while (grew) {
        grew = false;
        for (const auto& [pid, info] : *table)
            if (tree.contains(info.parent) && tree.insert(pid).second) grew = true;
    }
    for (const auto pid : tree) {
        if (pid == root || !platform::is_own_program(pid)) continue;
        auto args = platform::process_arguments(pid);
        const auto start = platform::process_start_time(pid);
        if (args && start) out.push_back({pid, std::move(*args), *start});
    }
    return out;
}

void wait_gone(std::uint32_t pid) {
    for (int i = 0; i < 200 && platform::is_process_alive(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// How ending the agent's wrapper went: the pid its pid file names, and what became of it.
struct WrapperEnd {
    std::uint32_t pid = 0;
    PerchEnd end = PerchEnd::NotRunning;
};

// Ends the agent's wrapper (when the pid file still names it) and what it left of
// its children. The wrapper is asked to end first: it ends its inner poll or
// Claude run and puts the message it holds back into the psyche's spool; only one
// not gone within the grace is ended at once. A child still left (the wrapper
// was ended at once) is ended then: an inner poll is asked to end, and puts a
// message it took but could no longer hand on back into the psyche's spool.
// The wrapper is known as this state directory's by its mark or, of an older build
// or without its mark, by having started before its pid file was written; its
// children by having been listed below it, each still with the start it had then.
std::optional<WrapperEnd> end_wrapper(const StateDir& state, const std::string& id) {
    const std::string psyche_id = id + "-psyche";
    // Asked before the file is read: a file written in between only seems newer.
    const auto named_at = written_at(state, wrapper::psyche_wrapper_pid_file(state, id));
    const auto pid = wrapper::read_wrapper_pid(state, id);
    if (!pid) return std::nullopt;
    const RecordedPid named{*pid, named_at, std::nullopt};
    const auto serves = [&] { return wrapper::is_wrapper_of(*pid, id); };
    if (!serves()) return WrapperEnd{*pid, PerchEnd::NotRunning};
    // Listed while it still runs: what it leaves below it is ended next.
    const bool ours = recorded_process(state, psyche_id, named) == Recorded::Ours;
    const auto children = ours ? own_descendants(*pid) : std::vector<OwnChild>{};
    const PerchEnd end = end_recorded_process(state, psyche_id, named, serves);
    for (const auto& child : children) {
        if (cli::process_polls(child.pid, psyche_id)) {
            (void)end_perch_process(state, psyche_id, {child.pid, std::nullopt, child.start},
                                    [&] { return cli::process_polls(child.pid, psyche_id); });
            continue;
        }
        if (!cli::runs_for_agent(child.command_line, id)) continue;
        const auto unchanged = [&] {
            return platform::process_start_time(child.pid) == child.start &&
                   platform::process_arguments(child.pid) == child.command_line;
        };
        if (platform::kill_own_program_if(child.pid, platform::KillMode::Force, unchanged)) wait_gone(child.pid);
    }
    return WrapperEnd{*pid, end};
}

// The line for a wrapper that runs but was not ended because it is not known to be
// this state directory's; nothing for any other outcome.
std::optional<std::string> wrapper_left_running(const std::string& id, const std::optional<WrapperEnd>& wrapper) {
    if (!wrapper || wrapper->end != PerchEnd::Unconfirmed) return std::nullopt;
    return fmt::format(
        "the psyche wrapper of {} (pid {}) still runs: it holds no mark here and its start cannot be compared with its "
        "pid file, so it is not known to be this state directory's and was left running",
        id, wrapper->pid);
}

// The period the agent runs with: its running wrapper's, else the one its status
// file records (written once the wrapper's session has started, so it can lag).
std::optional<std::uint64_t> agent_period(const StateDir& state, const std::string& id) {
    if (const auto running = spine::running_wrapper_period(state, id)) return running;
    if (const auto status = read_psyche_status(state, id)) return status->period;
    return std::nullopt;
}

}  // namespace

void relocate_log_file(platform::Disk& disk, const fs::path& source, const fs::path& dest_dir,
                       const std::string& file_name) {
    // Both ends lie in the state directory: a link at either is refused, never
    // followed, so neither the copy nor the emptying reaches a file elsewhere.
    const auto content = disk.read(source);
    if (!content || content->empty()) return;
    (void)ensure_dir(dest_dir);
    if (!write_nofollow(disk, dest_dir / file_name, *content)) return;
    (void)disk.touch(source);
}

std::expected<std::uint64_t, std::string> choose_period(std::optional<std::uint64_t> requested,
                                                        std::optional<std::uint64_t> recorded) {
    if (!requested) return recorded && *recorded > 0 ? *recorded : DEFAULT_PERIOD_SECS;
    if (*requested == 0) return std::unexpected(std::string("--period must be at least 1 second"));
    return *requested;
}

std::expected<std::string, std::string> start_live_agent(const OpenStateDir& open_state, const std::string& id,
                                                         std::optional<std::uint64_t> requested,
                                                         agent_ids::BumpKind kind) {
    if (!validate_agent_id(id)) return std::unexpected(invalid_id(id));
    if (const auto refused = choose_period(requested); !refused) return std::unexpected(refused.error());
    const std::string psyche_id = id + "-psyche";
    const StateDir state = open_state();
    const auto lock = lock_agent(state, id);
    if (!lock) return std::unexpected(lock.error());
    // Read before a running wrapper is ended: its command line is the period in use.
    const auto period =
        choose_period(requested, kind == agent_ids::BumpKind::Revive && !requested ? agent_period(state, id) : std::nullopt);
    if (!period) return std::unexpected(period.error());
    const auto running = wrapper::read_wrapper_pid(state, id);
    const bool wrapper_runs = running && wrapper::is_wrapper_of(*running, id);
    if (wrapper_runs && kind != agent_ids::BumpKind::Revive)
        return std::unexpected(
            fmt::format("{} already has a running psyche wrapper (pid {}); use `live revive {}`", id, *running, id));
    // The wrapper runs the psyche through the host program: without it, or with
    // one that cannot run, every message would be taken and lost where only the
    // wrapper's log tells. Checked before a revive ends the wrapper that runs.
    const auto host = platform::find_program("claude").or_else([] { return platform::find_program("ccs"); });
    if (!host)
        return std::unexpected(fmt::format(
            "cannot start live agent {}: Claude Code's program `claude` is not on the search path (PATH)", id));
    if (const auto failure = host_trial_failure(*host, try_host(*host)))
        return std::unexpected(fmt::format("cannot start live agent {}: Claude Code's program {}", id, *failure));
    if (wrapper_runs)
        if (const auto left = wrapper_left_running(id, end_wrapper(state, id)))
            return std::unexpected(fmt::format("{}; not starting a second beside it", *left));
    agent_ids::bump_in_project(id, kind);

    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (auto made = ensure_perch(state, psyche_id, busy_record(psyche_id, "psyche", PerchState::Psyche, std::nullopt, "",
                                                        std::nullopt));
        !made)
        return std::unexpected(made.error());
    if (!state.disk().exists(state.info_file(id))) {
        const auto self = busy_record(id, "live", PerchState::Live, platform::get_parent_pid(),
                                      platform::get_env_nonempty("QUILL_SESSION_ID").value_or(""),
                                      ec ? std::nullopt : std::optional<std::string>(roost::to_forward_slash(cwd)));
        if (auto made = ensure_perch(state, id, self); !made) return std::unexpected(made.error());
    } else {
        // A record left by an earlier session names a Claude process that has
        // ended: the new wrapper would take Self for gone at its first pass.
        if (auto [record, named_at] = read_dated_record(state, id);
            record && (!record->parent_pid || !platform::is_process_alive(*record->parent_pid))) {
            forget_handed_on_pid(state, id, *record, named_at);
            record->parent_pid = platform::get_parent_pid();
            if (!ec) record->cwd = roost::to_forward_slash(cwd);
            if (const auto session = platform::get_env_nonempty("QUILL_SESSION_ID")) record->session_id = *session;
            if (auto r = write_perch_record(state, id, *record); !r)
                platform::say(fmt::format("quill: the perch record of {} still names its earlier session: cannot write {}",
                                          id, r.error().text()));
        }
        if (!touch(state, state.ready_file(id)))
            return std::unexpected(fmt::format("cannot write {}", state.ready_file(id).string()));
    }

    const fs::path moved = state.moved_log_file(id);
    relocate_log_file(state.disk(), wrapper::wrapper_log_path(state, id), moved.parent_path(), moved.filename().string());

    const std::uint32_t gen = read_psyche_status(state, id).transform([](const PsycheStatus& s) { return s.generation; }).value_or(0);
    const std::tm local = platform::local_time(platform::wall_epoch_seconds())
                              .transform([](const platform::LocalTime& l) { return l.tm; })
                              .value_or(std::tm{});
    const std::string session_name = wrapper::session_name_for(id, gen, local.tm_hour, local.tm_min);

    platform::RunOptions options;
    options.args = cli::build_psyche_wrapper_argv(id, *period, gen, session_name);
    options.detached = true;
    const auto started = platform::run_process(platform::own_executable(), options);
    if (!started) return std::unexpected(fmt::format("cannot start the psyche wrapper: {}", started.error()));
    const std::uint32_t* pid = &started->pid;
    if (auto written = wrapper::write_wrapper_pid(state, id, *pid); !written)
        return std::unexpected(fmt::format("psyche wrapper pid {} started but its pid file cannot be written: {}", *pid,
                                           written.error()));
    return fmt::format("Live agent {} started: psyche wrapper pid {}, session {}. Listen with: $QUILL poll {} listen --live",
                       id, *pid, session_name, id);
}

std::expected<std::string, std::string> stop_live_agent(const OpenStateDir& open_state, const std::string& id) {
    if (!validate_agent_id(id)) return std::unexpected(invalid_id(id));
    const std::string psyche_id = id + "-psyche";
    const StateDir state = open_state();
    if (!info_file_exists(state, id) && !info_file_exists(state, psyche_id) && !wrapper::read_wrapper_pid(state, id))
        return std::unexpected(fmt::format("no live agent {}", id));
    const auto lock = lock_agent(state, id);
    if (!lock) return std::unexpected(lock.error());
    // Taking `ready` away first: a wrapper between two steps then ends by itself.
    // Its inner polls end with the wrapper (it ends the one it waits on, and what is
    // left below it is ended next), so nothing is noted here: that would only hold
    // the removal up while a wrapper finishing its step ends unseen.
    soft_stop_perch(state.disk(), state.perch(psyche_id), psyche_id);
    const auto wrapper = end_wrapper(state, id);
    if (wrapper && ended_here(wrapper->end)) (void)state.disk().remove(wrapper::psyche_wrapper_pid_file(state, id));
    if (wrapper && wrapper->end == PerchEnd::Another)
        platform::say(fmt::format("quill: {}: the psyche wrapper its pid file names (pid {}) started after the file was "
                                  "written, so it is not the one recorded: it was left running",
                                  id, wrapper->pid));
    const auto poll = recorded_pid(state, id);
    const auto poll_end = poll ? end_perch_process(state, id, *poll, [&] { return cli::process_polls(poll->pid, id); })
                               : PerchEnd::NotRunning;
    stop_perch_presence(state, id, cli::polls_of(id));
    // A process that runs is never shown as none: one left running says so.
    const auto show = [](std::optional<std::uint32_t> pid, PerchEnd end) {
        if (!pid || !(ended_here(end) || end == PerchEnd::Unconfirmed)) return std::string("none");
        return end == PerchEnd::Unconfirmed ? fmt::format("{} (left running)", *pid) : std::to_string(*pid);
    };
    const std::string line =
        fmt::format("Stopped {}: psyche wrapper {}, poll {}", id,
                    show(wrapper.transform([](const WrapperEnd& w) { return w.pid; }),
                         wrapper ? wrapper->end : PerchEnd::NotRunning),
                    show(poll.transform([](const RecordedPid& p) { return p.pid; }), poll_end));
    if (const auto left = wrapper_left_running(id, wrapper)) return std::unexpected(fmt::format("{}; {}", line, *left));
    if (poll_end == PerchEnd::Unconfirmed)
        return std::unexpected(fmt::format("{}; its poll was left running, not known to be this state directory's", line));
    return line;
}

std::vector<std::string> live_agent_ids(const StateDir& state) {
    std::set<std::string> ids;
    for (const auto& [name, info] : enumerate_perches(state)) {
        if (info.state == PerchState::Live && validate_agent_id(name)) ids.insert(name);
        if (info.state == PerchState::Psyche && name.ends_with("-psyche")) {
            const std::string self = name.substr(0, name.size() - 7);
            if (validate_agent_id(self)) ids.insert(self);
        }
    }
    return {ids.begin(), ids.end()};
}

std::expected<void, std::string> fork_files_only(const OpenStateDir& open_state, const std::string& src,
                                                 const std::string& new_id) {
    if (!validate_agent_id(src)) return std::unexpected(fmt::format("INVALID_SRC:{} ({})", src, invalid_id(src)));
    if (!validate_agent_id(new_id))
        return std::unexpected(fmt::format("INVALID_NEW_ID:{} ({})", new_id, invalid_id(new_id)));
    if (src == new_id) return std::unexpected(fmt::format("INVALID_FORK:{} src and new_id must differ", src));
    const StateDir state = open_state();
    if (info_file_exists(state, new_id))
        return std::unexpected(fmt::format("COLLISION:{} already has a perch (use a different new_id)", new_id));
    const fs::path from = state.context_file(src), to = state.context_file(new_id);
    if (!state.disk().exists(from))
        return std::unexpected(fmt::format("NO_CONTEXT:{} (no {}.md in psyches/tracked/ \u2014 nothing to fork)", src, src));
    if (auto copied = copy_nofollow(state, from, to); !copied)
        return std::unexpected(fmt::format("COPY_FAILED:{} -> {} ({})", from.string(), to.string(), copied.error()));
    const fs::path mem_from = state.memformat_file(src), mem_to = state.memformat_file(new_id);
    if (state.disk().exists(mem_from))
        if (auto copied = copy_nofollow(state, mem_from, mem_to); !copied)
            platform::say(fmt::format("[fork] memformat copy failed (non-fatal): {}", copied.error()));
    return {};
}

}  // namespace quill::live
