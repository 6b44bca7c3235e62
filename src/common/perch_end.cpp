#include "common/perch_end.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "common/presence.h"
#include "common/registry.h"
#include "common/types.h"
#include "platform/diagnostic.h"
#include "platform/disk.h"
#include "platform/process.h"

namespace quill {

Recorded judge_recorded(bool marked, bool same_start_as_found, std::optional<std::chrono::system_clock::time_point> started,
                        std::optional<std::chrono::system_clock::time_point> named_at, std::chrono::milliseconds slack) {
    if (marked || same_start_as_found) return Recorded::Ours;
    if (!started || !named_at) return Recorded::Unknown;
    return *started <= *named_at + slack ? Recorded::Ours : Recorded::HandedOn;
}

Recorded recorded_process(const StateDir& state, std::string_view marks_of, const RecordedPid& named) {
    const bool marked = marked_serving(state, marks_of, named.pid);
    const bool same_start = named.found_with_start && platform::process_start_time(named.pid) == named.found_with_start;
    return judge_recorded(marked, same_start, platform::process_started_at(named.pid), named.named_at,
                          platform::start_time_slack());
}

std::optional<std::chrono::system_clock::time_point> written_at(const StateDir& state, const std::filesystem::path& path) {
    const auto entry = state.disk().stat(path);
    if (!entry || entry->kind != platform::EntryKind::File) return std::nullopt;
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::file_clock::to_sys(entry->modified));
}

std::optional<RecordedPid> DatedRecord::named() const {
    const auto* pid = record ? std::get_if<std::uint32_t>(&record->pid) : nullptr;
    if (pid == nullptr) return std::nullopt;
    return RecordedPid{*pid, named_at, std::nullopt};
}

DatedRecord read_dated_record(const StateDir& state, std::string_view id) {
    DatedRecord out;
    out.named_at = written_at(state, state.info_file(id));
    out.record = read_perch_record(state, id);
    return out;
}

std::optional<RecordedPid> recorded_pid(const StateDir& state, std::string_view id) {
    return read_dated_record(state, id).named();
}

PerchEnd end_recorded_process(const StateDir& state, std::string_view marks_of, const RecordedPid& named,
                              const std::function<bool()>& serves, std::chrono::milliseconds grace) {
    const std::uint32_t pid = named.pid;
    if (pid == platform::current_pid()) return PerchEnd::NotRunning;
    const auto ours = [&] { return serves() && recorded_process(state, marks_of, named) == Recorded::Ours; };
    // Twice at most: a process that took its mark just after the first look is
    // ours all the same.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto outcome = platform::end_own_program_if(pid, grace, ours);
        if (outcome == platform::EndOutcome::Ended) return PerchEnd::Ended;
        if (outcome == platform::EndOutcome::Forced) return PerchEnd::Forced;
        if (!platform::is_own_program(pid) || !serves()) return PerchEnd::NotRunning;
        switch (recorded_process(state, marks_of, named)) {
            case Recorded::HandedOn: return PerchEnd::Another;
            case Recorded::Unknown: return PerchEnd::Unconfirmed;
            case Recorded::Ours: break;
        }
    }
    return PerchEnd::Unconfirmed;
}

PerchEnd end_perch_process(const StateDir& state, std::string_view id, const RecordedPid& named,
                           const std::function<bool()>& serves, std::chrono::milliseconds grace) {
    const std::uint32_t pid = named.pid;
    if (pid == platform::current_pid()) return PerchEnd::NotRunning;
    const PerchEnd end = end_recorded_process(state, id, named, serves, grace);
    // A process of this program for the perch that still runs keeps what names it.
    if (end == PerchEnd::Another) {
        platform::say(fmt::format("quill: {}: pid {} runs as its process, but it started after what names it was "
                                  "written, so it is not the one recorded (its pid was handed on): it was left running",
                                  id, pid));
        return end;
    }
    if (end == PerchEnd::Unconfirmed) {
        platform::say(fmt::format("quill: {}: pid {} runs as its process, but it holds no mark here and its start "
                                  "cannot be compared with what names it: not known to be this state directory's, it "
                                  "was left running",
                                  id, pid));
        return end;
    }
    (void)unregister_perch(state, id, pid);
    // The record is turned only after an end made here, as the process's own end
    // would have turned it; one naming a process long gone is left as it was found.
    if (!ended_here(end)) return end;
    if (auto record = read_perch_record(state, id)) {
        const auto* recorded = std::get_if<std::uint32_t>(&record->pid);
        if (recorded != nullptr && *recorded == pid) {
            record->pid = std::string("BUSY");
            (void)write_perch_record(state, id, *record);
        }
    }
    return end;
}

void mark_serving_for_life(const StateDir& state, std::string_view id) {
    const std::uint32_t self = platform::current_pid();
    auto mark = state.disk().lock_mark(state.perch_file(id, StateDir::PerchFile::Marks), self);
    if (!mark) {
        platform::say(fmt::format("quill: {}: this process (pid {}) holds no mark, so a stop knows it by its start: {}",
                                  id, self, mark.error().text()));
        return;
    }
    // Never let go before the process ends: a stop asking it to end must still
    // find it marked until it is gone, or it would take a process on its way out
    // for one it cannot confirm and not end it at once when it hangs.
    static auto* const kept = new std::vector<platform::FileLock>();
    kept->push_back(std::move(*mark));
}

bool marked_serving(const StateDir& state, std::string_view id, std::uint32_t pid) {
    return state.disk().mark_held(state.perch_file(id, StateDir::PerchFile::Marks), pid).value_or(false);
}

void forget_handed_on_pid(const StateDir& state, std::string_view id, InfoJson& record,
                          std::optional<std::chrono::system_clock::time_point> named_at) {
    const auto* pid = std::get_if<std::uint32_t>(&record.pid);
    // A pid nothing runs at has no start, so it is never taken for handed on.
    if (pid == nullptr) return;
    if (recorded_process(state, id, RecordedPid{*pid, named_at, std::nullopt}) == Recorded::HandedOn)
        record.pid = std::string("BUSY");
}

namespace {

template <typename T>
std::optional<T> decimal(std::string_view text) {
    T value{};
    if (text.empty()) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

void add_new(std::vector<NotedProcess>& into, const std::vector<NotedProcess>& more) {
    for (const auto& p : more)
        if (std::ranges::find(into, p) == into.end()) into.push_back(p);
}

}  // namespace

std::string render_stop_note(const std::vector<NotedProcess>& processes) {
    std::string out;
    for (const auto& p : processes) out += fmt::format("{} {}\n", p.pid, p.start);
    return out;
}

std::vector<NotedProcess> parse_stop_note(std::string_view text) {
    std::vector<NotedProcess> out;
    if (text.size() >= STOP_NOTE_LIMIT) text = text.substr(0, text.rfind('\n') + 1);
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        const auto blank = line.find(' ');
        if (blank == std::string_view::npos) continue;
        const auto pid = decimal<std::uint32_t>(line.substr(0, blank));
        const auto start = decimal<std::uint64_t>(line.substr(blank + 1));
        if (pid && start && *pid != 0) out.push_back({*pid, *start});
    }
    return out;
}

std::vector<NotedProcess> running_processes_of_program(const std::function<bool(std::uint32_t)>& serves) {
    std::vector<NotedProcess> out;
    const auto table = platform::snapshot_processes();
    if (!table) return out;
    const std::uint32_t self = platform::current_pid();
    for (const auto& [pid, info] : *table) {
        if (pid == self || !serves(pid) || !platform::is_own_program(pid)) continue;
        if (const auto start = platform::process_start_time(pid)) out.push_back({pid, *start});
    }
    return out;
}

namespace {

std::vector<NotedProcess> read_stop_note(const StateDir& state, std::string_view id) {
    const auto text = state.disk().read_prefix(state.perch_file(id, StateDir::PerchFile::StoppedPolls), STOP_NOTE_LIMIT);
    if (!text) return {};
    return parse_stop_note(*text);
}

// Adds `processes` to perch `id`'s note. Under the note's lock, so two stops at
// once each keep what the other noted; what the note named before stays while that
// process still runs (the same pid with the same start).
void note_stopped_polls(const StateDir& state, std::string_view id, const std::vector<NotedProcess>& processes) {
    const auto note = state.perch_file(id, StateDir::PerchFile::StoppedPolls);
    auto lock = state.disk().lock(state.perch_file(id, StateDir::PerchFile::StoppedPollsLock));
    if (!lock)
        platform::say(fmt::format("quill: noting the polls of {} without its lock, a stop at the same time may undo it: {}",
                                  id, lock.error().text()));
    std::vector<NotedProcess> noted;
    for (const auto& p : read_stop_note(state, id))
        if (platform::process_start_time(p.pid) == p.start) noted.push_back(p);
    add_new(noted, processes);
    if (auto r = state.disk().replace(note, render_stop_note(noted)); !r)
        platform::say(fmt::format("quill: a poll of {} that is still starting may serve on: cannot write {}", id,
                                  r.error().text()));
}

}  // namespace

void stop_perch_presence(const StateDir& state, std::string_view id, const std::function<bool(std::uint32_t)>& polls_of) {
    std::vector<NotedProcess> running = running_processes_of_program(polls_of);
    // Noted before `ready` goes: a poll that touches `ready` after it went then
    // finds the note once it has registered.
    if (!running.empty()) note_stopped_polls(state, id, running);
    soft_stop_perch(state.disk(), state.perch(id), id);
    // One that started while the presence was being taken away.
    const std::size_t before = running.size();
    add_new(running, running_processes_of_program(polls_of));
    if (running.size() != before) note_stopped_polls(state, id, running);
}

bool stop_noted_any(const StateDir& state, std::string_view id, const std::vector<NotedProcess>& processes) {
    const auto noted = read_stop_note(state, id);
    return std::ranges::any_of(processes, [&](const NotedProcess& p) { return std::ranges::find(noted, p) != noted.end(); });
}

}  // namespace quill
