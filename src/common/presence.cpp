/*
 * Decides whether a perch counts as present from its ready file and its record, under three rules
 * of different strictness, and lists or tidies the perch folders of a roost. Each public check
 * looks for the ready file first and reads the record only when it exists. It then passes the
 * record, with liveness probes, to a rule function that takes those probes as arguments and
 * touches no disk itself. soft_stop_perch takes the presence markers and queued messages away but
 * leaves the record.
 */
#include "common/presence.h"

#include <system_error>

#include "common/roost.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/utf8.h"

namespace quill {
namespace {

namespace fs = std::filesystem;


// process_alive accepts any running process; own_program_alive only one of this program.
// shared_presence asks the second of the record's pid and the first of the parent session.
bool process_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }
bool own_program_alive(std::uint32_t pid) { return platform::is_own_program(pid); }

// Pid 1 outlives everything (an orphan's parent becomes it) and 0 is no process:
// neither says that a session still runs.
bool has_session(const InfoJson& record) { return record.parent_pid && *record.parent_pid > 1; }
bool session_alive(const InfoJson& record, const PidAlive& alive) {
    return has_session(record) && alive(*record.parent_pid);
}

}  // namespace

// A record whose pid is not numeric (such as "BUSY") counts as present; a numeric pid counts only
// while its process lives.
bool strict_presence(bool has_ready, const std::optional<InfoJson>& record, const PidAlive& alive) {
    if (!has_ready || !record) return false;
    if (const auto* pid = std::get_if<std::uint32_t>(&record->pid)) return alive(*pid);
    return true;
}

// No record, or a non-numeric pid, leaves the ready file alone to decide. A dead numeric pid is
// still forgiven while the record's parent session (pid above 1) lives.
bool lenient_presence(bool has_ready, const std::optional<InfoJson>& record, const PidAlive& alive) {
    if (!has_ready) return false;
    const auto* pid = record ? std::get_if<std::uint32_t>(&record->pid) : nullptr;
    if (pid == nullptr || alive(*pid)) return true;
    return session_alive(*record, alive);
}

// A held polls lock settles it before any pid is asked. Example: pid 4242 gone and parent_pid 1
// means no session, and the pid is numeric, so the result is false.
bool shared_presence(bool has_ready, bool polled, const std::optional<InfoJson>& record, const PidAlive& own_alive,
                     const PidAlive& any_alive) {
    if (!has_ready || !record) return false;
    if (polled) return true;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    if (pid != nullptr && own_alive(*pid)) return true;
    if (has_session(*record)) return session_alive(*record, any_alive);
    return pid == nullptr;
}

// "build-w12" gives true; "-w3" is false because "-w" starts the id; "a-w" and "a-wx" are false.
bool is_worker_perch(std::string_view id) {
    // The last "-w" is used: in "a-w1-w" the rest after it is empty, so the result is false.
    const auto at = id.rfind("-w");
    if (at == std::string_view::npos || at == 0) return false;
    const auto rest = id.substr(at + 2);
    if (rest.empty()) return false;
    for (char c : rest)
        if (c < '0' || c > '9') return false;
    return true;
}

std::optional<std::string_view> file_extension(std::string_view name) {
    // Without this test rfind finds the dot at 1 and ".." would yield an empty extension.
    if (name == "..") return std::nullopt;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    // "note.msg" gives "msg", ".msg" gives nothing (leading dot), and "a." gives an empty view
    // rather than nothing.
    return name.substr(dot + 1);
}

bool is_perch_online(const StateDir& state, std::string_view id) {
    // The ready file is checked before the record is read, so the ready passed on below is always
    // true.
    const bool ready = state.disk().exists(state.ready_file(id));
    if (!ready) return false;
    return strict_presence(ready, read_perch_record(state, id), process_alive);
}

bool is_target_online(const StateDir& state, std::string_view id) {
    const bool ready = state.disk().exists(state.ready_file(id));
    if (!ready) return false;
    return lenient_presence(ready, read_perch_record(state, id), process_alive);
}

bool perch_is_polled(const StateDir& state, std::string_view id) {
    // A lock whose state cannot be asked counts as not held.
    return state.disk().lock_held(state.polls_lock_file(id)).value_or(false);
}

bool perch_shows_online(const StateDir& state, std::string_view id) {
    const bool ready = state.disk().exists(state.ready_file(id));
    if (!ready) return false;
    return shared_presence(ready, perch_is_polled(state, id), read_perch_record(state, id), own_program_alive,
                           process_alive);
}

bool info_file_exists(const StateDir& state, std::string_view id) { return state.disk().exists(state.info_file(id)); }

namespace {

// Calls `visit(name, folder)` for every roost entry that is a folder with a UTF-8 name.
template <class Visit>
void for_each_perch_folder(const StateDir& state, Visit&& visit) {
    std::error_code ec;
    fs::directory_iterator it(state.roost(), ec);
    // An unreadable roost visits nothing; an error part-way stops the walk and keeps what was
    // already visited.
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        if (!it->is_directory(entry_ec)) continue;
        const std::string name = it->path().filename().string();
        if (!utf8::is_valid(name)) continue;
        visit(name, it->path());
    }
}

}  // namespace

std::vector<std::pair<std::string, InfoJson>> enumerate_perches(const StateDir& state) {
    std::vector<std::pair<std::string, InfoJson>> out;
    for_each_perch_folder(state, [&](const std::string& name, const fs::path& folder) {
        // Folders whose record is missing or does not read are left out;
        // perches_with_unreadable_records names those where the file exists but fails.
        if (auto record = read_info_file(state.disk(), StateDir::in_perch(folder, StateDir::PerchFile::Info)))
            out.emplace_back(name, std::move(*record));
    });
    return out;
}


std::vector<std::string> perches_with_unreadable_records(const StateDir& state) {
    std::vector<std::string> out;
    for_each_perch_folder(state, [&](const std::string& name, const fs::path& folder) {
        const fs::path record = StateDir::in_perch(folder, StateDir::PerchFile::Info);
        if (state.disk().exists(record) && !read_info_file(state.disk(), record)) out.push_back(name);
    });
    return out;
}

void soft_stop_perch(platform::Disk& disk, const fs::path& perch_folder, std::string_view id) {
    (void)id;
    using PerchFile = StateDir::PerchFile;
    // The record (Info) is not among these, so the perch's record stays.
    for (const PerchFile file : {PerchFile::Ready, PerchFile::Poison, PerchFile::IdleReady, PerchFile::HasMessages})
        (void)disk.remove(StateDir::in_perch(perch_folder, file));
    std::error_code ec;
    fs::directory_iterator it(StateDir::in_perch(perch_folder, PerchFile::Inbox), ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (file_extension(name) != std::optional<std::string_view>("msg")) continue;
        // Only files go: a folder that happens to be named like a message stays.
        std::error_code entry_ec;
        // is_directory follows symlinks, so a symlink to a folder is not skipped and goes to
        // remove.
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec)) continue;
        (void)disk.remove(it->path());
    }
}

}  // namespace quill
