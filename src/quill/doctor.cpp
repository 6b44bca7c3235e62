/*
 * Runs the health checks of the doctor command and applies the repairs they propose. run_checks
 * opens the state directory through the given callback and checks, in order: writability and mode,
 * the registry database, perch records and spools, registry rows and ready markers whose process
 * is gone, and wrapper pid files. It then checks the host, git, the multiplexer and the version.
 * Each check appends Findings to one Report and, where a repair is possible, Fixes. apply later
 * tests each Fix again against the current disk and processes, and does nothing when it no longer
 * holds. run_doctor prints every finding, applies the fixes only when cmd.fix is set, and exits 1
 * when any finding is a Fail.
 */
#include "quill/doctor.h"

#include "cli/commands.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "common/presence.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "live/host_trial.h"
#include "live/spine/wrapper_pid.h"
#include "live/versioning.h"
#include "platform/conventions.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/safe_file.h"
#include "platform/program_search.h"
#include "quill/psmux.h"

namespace quill::doctor {
namespace {

namespace fs = std::filesystem;
using PerchFile = StateDir::PerchFile;

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Ok: return "ok";
        case Level::Warn: return "warn";
        case Level::Fail: return "fail";
    }
    // Reached only for a value outside the three enumerators, which then shows as fail.
    return "fail";
}

std::string join(const std::vector<std::string>& items) {
    std::string out;
    // Example: {"a", "b"} gives "a, b", and an empty list gives the empty string.
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// own_alive asks whether the pid runs this program, and any_alive whether it runs at all. Both are
// passed as the Alive callbacks of the presence test.
bool own_alive(std::uint32_t pid) { return platform::is_own_program(pid); }
bool any_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

// Nothing when the database passes `PRAGMA quick_check`, else what is wrong.
std::optional<std::string> quick_check(const fs::path& file) {
    // Every failure along the way (opening, preparing, stepping or reading a row) is returned as
    // the problem text, so a database that cannot be checked counts as failing.
    auto connection = sqlite::Connection::open(file);
    if (!connection) return connection.error().message;
    (void)connection->set_busy_timeout(std::chrono::milliseconds(5000));
    auto stmt = connection->prepare("PRAGMA quick_check");
    if (!stmt) return stmt.error().message;
    std::vector<std::string> problems;
    for (;;) {
        auto row = stmt->step();
        if (!row) return row.error().message;
        if (!*row) break;
        auto text = stmt->text_at(0);
        if (!text) return std::string("unreadable quick_check result");
        // A healthy database answers with a single row "ok". Otherwise each row is one problem,
        // and they are joined.
        if (*text != "ok") problems.push_back(*text);
    }
    if (problems.empty()) return std::nullopt;
    return join(problems);
}

// One roost subfolder that holds an info file. is_link marks a folder reached through a symbolic
// link, which the stale-perch fix leaves alone.
struct PerchFolder {
    std::string name;
    fs::path path;
    bool is_link = false;
    std::optional<InfoJson> record;  // nothing: a record that does not parse
};

// Roost folders holding a record (parsed or not), in name order.
std::vector<PerchFolder> perch_folders(const StateDir& state) {
    std::vector<PerchFolder> out;
    std::error_code ec;
    // Iteration ends quietly at the first error, so a roost that cannot be listed yields an empty
    // or partial list rather than an exception.
    for (fs::directory_iterator it(state.roost(), ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (!it->is_directory(ec2)) continue;
        const fs::path info = StateDir::in_perch(it->path(), PerchFile::Info);
        if (!state.disk().exists(info)) continue;
        out.push_back({it->path().filename().string(), it->path(), it->is_symlink(ec2),
                       read_info_file(state.disk(), info)});
    }
    // Sorted by name, so the findings name perches in the same order whatever order the folder
    // listing gives.
    std::ranges::sort(out, {}, &PerchFolder::name);
    return out;
}

void check_state_directory(const StateDir& state, Report& report) {
    const fs::path& home = state.root();
    // Writability is tested by writing a new probe file under a unique stamp and removing it
    // again. A failed write ends this check with a Fail before the mode and ownership are looked
    // at.
    const std::string probe_name = ".doctor-" + unique_stamp();
    if (!state.disk().write_new(home / probe_name, "x")) {
        report.findings.push_back({Level::Fail, "state directory", fmt::format("{} is not writable", home.string())});
        return;
    }
    (void)state.disk().remove(home / probe_name);
    std::error_code ec;
    // A folder at the root that is not one of our own plain folders is taken to be a link or
    // junction.
    const bool is_link = !platform::is_own_plain_dir(home) && fs::is_directory(home, ec);
    report.findings.push_back(state_directory_finding(home.string(), platform::private_dir_problem(home),
                                                      platform::permission_bits(home), is_link,
                                                      platform::owner_check_skipped()));
}

// Returns whether the registry can be read.
bool check_registry(platform::Disk& disk, const fs::path& registry, Report& report) {
    // A registry that does not exist yet is Ok. The function still returns false, so the row check
    // is skipped.
    if (!disk.exists(registry)) {
        report.findings.push_back({Level::Ok, "registry", "none yet (the first listener creates it)"});
        return false;
    }
    if (auto problem = quick_check(registry)) {
        report.findings.push_back({Level::Fail, "registry", fmt::format("{}: {}", registry.string(), *problem)});
        return false;
    }
    report.findings.push_back({Level::Ok, "registry", fmt::format("{} passes quick_check", registry.string())});
    return true;
}

void check_records(const std::vector<PerchFolder>& perches, Report& report) {
    // Each record that does not parse is named, and perches.size() counts parsed and unparsed
    // records alike.
    std::vector<std::string> bad;
    for (const auto& p : perches)
        if (!p.record) bad.push_back(p.name);
    if (bad.empty())
        report.findings.push_back({Level::Ok, "perch records", fmt::format("{} parse", perches.size())});
    else
        report.findings.push_back({Level::Fail, "perch records",
                                   fmt::format("{} of {} do not parse: {}", bad.size(), perches.size(), join(bad))});
}

void check_spools(platform::Disk& disk, const fs::path& roost, Report& report) {
    std::vector<std::string> bad;
    std::size_t count = 0;
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(roost, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        // Only folders that hold a spool file are kept. Sorting puts the failing spools in name
        // order.
        if (it->is_directory(ec2) && disk.exists(StateDir::in_perch(it->path(), PerchFile::Spool))) folders.push_back(it->path());
    }
    std::ranges::sort(folders);
    for (const auto& folder : folders) {
        ++count;
        if (auto problem = quick_check(StateDir::in_perch(folder, PerchFile::Spool)))
            bad.push_back(fmt::format("{} ({})", folder.filename().string(), *problem));
    }
    if (bad.empty())
        report.findings.push_back({Level::Ok, "spools", fmt::format("{} pass quick_check", count)});
    else
        report.findings.push_back(
            {Level::Fail, "spools", fmt::format("{} of {} fail quick_check: {}", bad.size(), count, join(bad))});
}

// Spools of ids that have never had a perch (no record): a send to a mistyped id
// leaves its message there, and no other command shows it.
void check_spools_without_perch(const StateDir& state, Report& report) {
    const fs::path roost = state.roost();
    std::vector<fs::path> folders;
    std::error_code ec;
    for (fs::directory_iterator it(roost, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_directory(ec2) && state.disk().exists(StateDir::in_perch(it->path(), PerchFile::Spool)) &&
            !state.disk().exists(StateDir::in_perch(it->path(), PerchFile::Info)))
            folders.push_back(it->path());
    }
    std::ranges::sort(folders);
    std::vector<std::string> waiting;
    for (const auto& folder : folders) {
        const std::string id = folder.filename().string();
        // A spool that cannot be counted is listed with the reason, while a spool with nothing
        // waiting is not reported.
        const auto count = pending_count(state, id);
        if (!count) waiting.push_back(fmt::format("{} (cannot be counted: {})", id, count.error().message));
        else if (*count > 0) waiting.push_back(fmt::format("{} ({} waiting)", id, *count));
    }
    if (waiting.empty())
        report.findings.push_back({Level::Ok, "spools without a perch", "none holds a message"});
    else
        report.findings.push_back({Level::Warn, "spools without a perch",
                                   fmt::format("{} hold messages for an id that has never listened (no perch record): {}",
                                               waiting.size(), join(waiting))});
}

void check_registry_rows(const StateDir& state, Report& report) {
    auto rows = list_registered(state);
    if (!rows) {
        report.findings.push_back({Level::Fail, "registry rows", rows.error().message});
        return;
    }
    std::vector<std::string> dead;
    for (const auto& row : *rows) {
        // Only 1 through 0xFFFFFFFF fits a process id. An out-of-range pid is reported as dead but
        // gets no fix, because a Fix carries a 32-bit pid.
        const bool in_range = row.pid > 0 && row.pid <= 0xFFFFFFFFLL;
        if (in_range && own_alive(static_cast<std::uint32_t>(row.pid))) continue;
        dead.push_back(fmt::format("{} (pid {})", row.id, row.pid));
        if (in_range) report.fixes.push_back({Fix::Kind::RegistryRow, row.id, static_cast<std::uint32_t>(row.pid), {}});
    }
    if (dead.empty())
        report.findings.push_back({Level::Ok, "registry rows", fmt::format("{}, every process running", rows->size())});
    else
        report.findings.push_back({Level::Warn, "registry rows",
                                   fmt::format("{} of {} name a process that is not running: {}", dead.size(),
                                               rows->size(), join(dead))});
}

void check_stale_perches(const StateDir& state, const std::vector<PerchFolder>& perches, Report& report) {
    std::vector<std::string> stale;
    std::size_t online = 0;
    for (const auto& p : perches) {
        if (!p.record) continue;
        // Only perches with a ready marker count as online, and only they can be stale. Polling is
        // asked about only when the marker exists, because is_stale_perch is false without it.
        const bool has_ready = state.disk().exists(StateDir::in_perch(p.path, PerchFile::Ready));
        if (has_ready) ++online;
        if (!is_stale_perch(has_ready, has_ready && perch_is_polled(state, p.name), *p.record, own_alive, any_alive))
            continue;
        // A psyche perch is its wrapper's: the wrapper check below judges it, and a
        // crashed wrapper's `ready` is what the supervisor revives it by.
        if (const auto self = spine::self_id_of_psyche(p.name); self && spine::read_wrapper_pid(state, *self)) continue;
        // A perch folder that is a link is reported but never gets a fix, so soft-stopping never
        // acts through a link.
        if (p.is_link) {
            stale.push_back(p.name + " (a link: left alone)");
            continue;
        }
        stale.push_back(p.name);
        // This kind of fix uses no pid. apply judges the perch again from its path and id.
        report.fixes.push_back({Fix::Kind::StalePerch, p.name, 0, p.path});
    }
    if (stale.empty())
        report.findings.push_back({Level::Ok, "ready perches", fmt::format("{}, every process running", online)});
    else
        report.findings.push_back({Level::Warn, "ready perches",
                                   fmt::format("{} of {} show ready with no process behind them: {}", stale.size(),
                                               online, join(stale))});
}

void check_pid_files(const StateDir& state, Report& report) {
    const fs::path folder = spine::wrapper_pid_folder(state);
    std::vector<std::pair<std::string, fs::path>> files;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (auto id = spine::self_id_of_pid_file(it->path().filename().string())) files.emplace_back(*id, it->path());
    std::ranges::sort(files);
    std::vector<std::string> dead;
    std::vector<std::string> crashed;
    std::vector<std::string> unreadable;
    for (const auto& [id, path] : files) {
        // The pid is read by id rather than from the listed path. A file that yields no pid is
        // reported as unreadable and never removed.
        const auto pid = spine::read_wrapper_pid(state, id);
        if (!pid) {
            unreadable.push_back(path.filename().string());
            continue;
        }
        if (spine::wrapper_alive(*pid, id)) continue;
        // The psyche still shows ready: the wrapper died without ending its agent.
        // The pid file is the supervisor's evidence of that death; without it the
        // agent would never be revived, so it stays.
        if (state.disk().exists(state.ready_file(id + "-psyche"))) {
            crashed.push_back(fmt::format("{} (pid {}; left for the Spine, or run `live revive {}`)", id, *pid, id));
            continue;
        }
        dead.push_back(fmt::format("{} (pid {})", path.filename().string(), *pid));
        report.fixes.push_back({Fix::Kind::PidFile, id, *pid, path});
    }
    // The finding is Ok only when all three lists are empty. Otherwise the non-empty parts are
    // joined with "; " into a single Warn.
    if (dead.empty() && crashed.empty() && unreadable.empty()) {
        report.findings.push_back({Level::Ok, "wrapper pid files", fmt::format("{}, every wrapper running", files.size())});
        return;
    }
    std::string detail;
    if (!crashed.empty())
        detail = fmt::format("{} agent wrapper{} crashed: {}", crashed.size(), crashed.size() == 1 ? "" : "s", join(crashed));
    if (!dead.empty())
        detail += fmt::format("{}{} name a wrapper that is not running: {}", detail.empty() ? "" : "; ", dead.size(),
                              join(dead));
    if (!unreadable.empty())
        detail += fmt::format("{}{} hold no pid: {}", detail.empty() ? "" : "; ", unreadable.size(), join(unreadable));
    report.findings.push_back({Level::Warn, "wrapper pid files", detail});
}

void check_program(std::string_view name, std::string_view needed_for, Report& report) {
    if (const auto found = platform::find_program(name))
        report.findings.push_back({Level::Ok, std::string(name), found->string()});
    else
        report.findings.push_back(
            {Level::Warn, std::string(name), fmt::format("not found on the search path ({})", needed_for)});
}

// The host is started the way a live agent's runs start it, so that a host
// found but unable to run is reported here rather than only in a wrapper's log.
void check_host(Report& report) {
    const auto found = platform::find_program("claude");
    std::optional<live::HostRun> trial;
    // The host is tried only when it was found. host_finding then distinguishes not found, found
    // and running, and found but failing.
    if (found) trial = live::try_host(*found);
    report.findings.push_back(host_finding(found, trial));
}

// Opens the state directory again when the first try failed: the failure then
// shows here too, as it always has, while a folder that opened is reused.
void check_multiplexer(const OpenStateDir& open_state, Report& report) {
    try {
        // open_state is called again even when the earlier check already opened the directory. A
        // Stop it throws becomes a Warn here, not a Fail.
        auto mux = Psmux::create(open_state());
        if (mux) {
            report.findings.push_back({Level::Ok, "multiplexer", mux->path().string()});
            return;
        }
        // A missing multiplexer is a Warn only where the platform expects one. Elsewhere the same
        // message is Ok, with a note.
        if (platform::multiplexer_expected())
            report.findings.push_back({Level::Warn, "multiplexer", mux.error()});
        else
            report.findings.push_back({Level::Ok, "multiplexer", mux.error() + " (not needed on this platform)"});
    } catch (const Stop& s) {
        report.findings.push_back({Level::Warn, "multiplexer", s.what()});
    }
}

}  // namespace

// Example: {Warn, "git", "x"} renders as "warn git: x". The level is padded to four characters, so
// "ok" takes two trailing spaces and the details line up.
std::string render(const Finding& f) { return fmt::format("{:<4} {}: {}", level_name(f.level), f.check, f.detail); }

bool is_stale_perch(bool has_ready, bool polled, const InfoJson& record, const Alive& own, const Alive& any) {
    // A perch without a ready marker is never stale. With one, it is stale when shared_presence
    // finds nothing that keeps it present.
    return has_ready && !shared_presence(has_ready, polled, record, own, any);
}

std::optional<Finding> mode_problem(unsigned perms) {
    // Only the permission bits count. Example: 0755 warns because others can read, 0775 fails
    // because the group can write, and 0700 gives nothing.
    perms &= 0777u;
    if ((perms & 077u) == 0) return std::nullopt;
    const Level level = (perms & 022u) != 0 ? Level::Fail : Level::Warn;
    return Finding{level, "state directory",
                   fmt::format("has mode {:04o}: other users can {} it (expected 0700)", perms,
                               level == Level::Fail ? "write into" : "read")};
}

Finding state_directory_finding(std::string_view home, const std::optional<std::string>& problem,
                                std::optional<unsigned> mode, bool is_link, bool owner_unread) {
    // The order decides which single finding wins: a reported problem fails, then an owner that
    // could not be read warns before the mode is judged, then a bad mode, then a link.
    if (problem) return {Level::Fail, "state directory", *problem};
    if (owner_unread)
        return {Level::Warn, "state directory",
                fmt::format("{} is writable, but its owner could not be read: ownership is not checked", home)};
    if (mode)
        if (auto complaint = mode_problem(*mode)) {
            complaint->detail = fmt::format("{} {}", home, complaint->detail);
            return *complaint;
        }
    if (is_link)
        return {Level::Warn, "state directory",
                fmt::format("{} is a link or junction: the state lives in whatever folder it leads to", home)};
    // The Ok text depends on whether a mode was available. Without one, it says the access list
    // was not examined.
    if (mode) return {Level::Ok, "state directory", fmt::format("{} (writable, mode 0700)", home)};
    return {Level::Ok, "state directory",
            fmt::format("{} (writable, owned by you, not a link or junction; its access list is not examined)", home)};
}

Finding host_finding(const std::optional<fs::path>& found, const std::optional<live::HostRun>& trial) {
    if (!found) return {Level::Warn, "claude", "not found on the search path (live agents cannot start without it)"};
    const std::string where = found->string();
    if (!trial) return {Level::Ok, "claude", where};
    if (auto failure = live::host_trial_failure(*found, *trial)) return {Level::Warn, "claude", std::move(*failure)};
    // Only the first line of the host's standard output is shown as its version. Empty output
    // leaves just the path.
    const std::string version = live::first_line((*trial)->stdout_bytes);
    return {Level::Ok, "claude", version.empty() ? where : fmt::format("{} ({})", where, version)};
}

bool Report::failed() const {
    // A Warn never fails the run; only a Fail does.
    return std::ranges::any_of(findings, [](const Finding& f) { return f.level == Level::Fail; });
}

Report run_checks(const OpenStateDir& open_state) {
    Report report;
    // state and home are set together, so home tells later steps whether the directory opened.
    std::optional<StateDir> state;
    std::optional<fs::path> home;
    try {
        state = open_state();
        home = state->root();
    } catch (const Stop& s) {
        report.findings.push_back({Level::Fail, "state directory", s.what()});
    }
    if (home) {
        check_state_directory(*state, report);
        // A Stop from any of these checks skips the rest of the block and adds a Fail. The host,
        // program, multiplexer and version checks below still run.
        try {
            const fs::path roost = state->roost();
            const bool registry_ok = check_registry(state->disk(), state->registry_file(), report);
            const auto perches = perch_folders(*state);
            check_records(perches, report);
            check_spools(state->disk(), roost, report);
            check_spools_without_perch(*state, report);
            // Rows are listed only from a registry that exists and passes quick_check.
            if (registry_ok) check_registry_rows(*state, report);
            check_stale_perches(*state, perches, report);
            check_pid_files(*state, report);
        } catch (const Stop& s) {
            report.findings.push_back({Level::Fail, "state directory", s.what()});
        }
    }
    check_host(report);
    check_program("git", "psyche contexts are not versioned without it", report);
    // back() is the git finding that check_program just pushed. The identity check therefore runs
    // only when git was found and the state directory opened, and it replaces that finding in
    // place.
    if (home && report.findings.back().level == Level::Ok) {
        // Saves of psyche context commit under git's identity: without one they are
        // written but never recorded, and only this check says so beforehand.
        if (auto problem = live::git_identity_problem(state->disk(), state->psyches_unmade()))
            report.findings.back() = {Level::Warn, "git",
                                      fmt::format("{}, but it has no identity to commit psyche context with: {} (set "
                                                  "user.name and user.email)",
                                                  report.findings.back().detail, *problem)};
    }
    check_multiplexer(open_state, report);
    report.findings.push_back(
        {Level::Ok, "version", fmt::format("quill {} ({})", QUILL_VERSION, platform::own_executable().string())});
    return report;
}

// Each case tests again the condition its check saw, since processes may have started or stopped
// in between. Nothing returned means nothing was done, and run_doctor prints nothing for it.
std::optional<std::string> apply(const StateDir& state, const Fix& fix) {
    switch (fix.kind) {
        case Fix::Kind::RegistryRow: {
            // Removes the row only while it still names the dead process.
            if (own_alive(fix.pid)) return std::nullopt;
            if (auto r = unregister_perch(state, fix.id, fix.pid); !r)
                return fmt::format("could not remove the registry row of {}: {}", fix.id, r.error().message);
            return fmt::format("removed the registry row of {} (pid {} is not running)", fix.id, fix.pid);
        }
        case Fix::Kind::StalePerch: {
            const auto record = read_info_file(state.disk(), StateDir::in_perch(fix.path, PerchFile::Info));
            const bool has_ready = state.disk().exists(StateDir::in_perch(fix.path, PerchFile::Ready));
            // The record and ready marker are read again, so a perch that restarted or lost its
            // marker since the check is left alone.
            if (!record || !is_stale_perch(has_ready, has_ready && perch_is_polled(state, fix.id), *record, own_alive,
                                           any_alive))
                return std::nullopt;
            soft_stop_perch(state.disk(), fix.path, fix.id);
            return fmt::format("soft-stopped perch {} (record and spool kept)", fix.id);
        }
        case Fix::Kind::PidFile: {
            // A handoff may have written a successor's pid since the check, or a
            // start may have made the psyche ready again.
            const auto pid = spine::read_wrapper_pid(state, fix.id);
            if (!pid || *pid != fix.pid || spine::wrapper_alive(*pid, fix.id)) return std::nullopt;
            if (state.disk().exists(state.ready_file(fix.id + "-psyche"))) return std::nullopt;
            if (auto removed = state.disk().remove(fix.path); !removed)
                return fmt::format("could not remove {}: {}", fix.path.string(), removed.error().message);
            return fmt::format("removed {} (wrapper pid {} is not running)", fix.path.string(), fix.pid);
        }
    }
    // Reached only for a kind outside the enumerators.
    return std::nullopt;
}

}  // namespace quill::doctor

namespace quill {

int run_doctor(const cli::Doctor& cmd, const OpenStateDir& open_state) {
    const auto report = doctor::run_checks(open_state);
    // Every finding is printed before any fix is applied, so the report shows the state before the
    // repairs.
    for (const auto& finding : report.findings) fmt::print("{}\n", doctor::render(finding));
    if (cmd.fix)
        for (const auto& fix : report.fixes)
            // A fix exists only when the checks opened the state directory.
            if (auto line = doctor::apply(open_state(), fix)) fmt::print("fixed: {}\n", *line);
    // The exit status comes from the checks, which ran before the fixes, so a fix does not change
    // it.
    return report.failed() ? 1 : 0;
}

}  // namespace quill
