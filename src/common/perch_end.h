#pragma once
// Ending the process that serves a perch, from another process (stop, live stop,
// signoff, session cleanup, reboot). It is asked to end first: a poll then prints
// the message it has taken or puts it back, stores the frames queued behind it,
// removes its registry row and marks its record, so nothing it holds is lost. Only
// one that has not gone within a short grace is ended at once. Whatever it did not
// tidy itself (ended at once, or on Windows, where no request reaches it) is
// tidied here: no registry row or record is left naming the ended process.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_dir.h"
#include "common/types.h"
#include "platform/run.h"

namespace quill {

// How long an asked poll has to finish: ample for printing one message and
// storing what is queued, short for a person waiting on a stop.
inline constexpr std::chrono::milliseconds PERCH_END_GRACE{3000};

// ---- Whose process a pid is ----
//
// A record or pid file of this state directory names the process that serves a
// perch. It may name one long gone whose pid the system has since handed to
// another process, and that may be a process of this program serving a perch of
// the same name in another state directory: the process table and its command line
// cannot tell the two apart. Two things can:
// - its mark: every poll, Spine and Touch (and a psyche wrapper, for its psyche
//   perch) holds, for its whole life, the byte at its own pid in the perch's marks
//   file here;
// - its start: the process a record or pid file names was running when that file
//   was written (a process writes its own record; a wrapper's pid file is written
//   once it runs), while a process that got the pid later started after that.
// The mark alone cannot serve: a process of an older build holds none, and neither
// does one whose marks file could not be used. An upgrade leaves such processes
// running beside new ones, and a stop must end them too.

// What a record or pid file says of the process that serves a perch.
struct RecordedPid {
    std::uint32_t pid = 0;
    // When the file that names it was last written; nothing when that is not known
    // (a registry row carries no such time).
    std::optional<std::chrono::system_clock::time_point> named_at;
    // For a process found below one already known as this state directory's (a
    // wrapper's inner poll): its start (platform::process_start_time) then, which
    // no later holder of the pid shares.
    std::optional<std::uint64_t> found_with_start;
};

// Whether the process running at a recorded pid is the recorded one.
enum class Recorded {
    Ours,      // it holds its mark here, or started no later than what names it was written
    HandedOn,  // it started after what names it was written: the pid was handed on
    Unknown,   // neither its mark nor its start tells
};

// The rule, on what was asked: a mark held here, or (for a process found below one
// of ours) the same start as when it was found, or a start no later than the
// naming make it ours; a start after that makes it another. `slack` is how much
// later a start may seem and still have come first (platform::start_time_slack).
Recorded judge_recorded(bool marked, bool same_start_as_found, std::optional<std::chrono::system_clock::time_point> started,
                        std::optional<std::chrono::system_clock::time_point> named_at, std::chrono::milliseconds slack);

// The rule asked of the process at `named.pid` now, with perch `marks_of`'s marks.
Recorded recorded_process(const StateDir& state, std::string_view marks_of, const RecordedPid& named);

// When the file at `path` was last written; nothing when it cannot be asked.
std::optional<std::chrono::system_clock::time_point> written_at(const StateDir& state, const std::filesystem::path& path);

// A perch's record with when it was last written, the time asked before the
// record is read: a record written between the two then only seems newer than the
// process it names, never older.
struct DatedRecord {
    std::optional<InfoJson> record;
    std::optional<std::chrono::system_clock::time_point> named_at;

    // The numeric pid the record names, with the record's time; nothing without one.
    std::optional<RecordedPid> named() const;
};
DatedRecord read_dated_record(const StateDir& state, std::string_view id);

// read_dated_record(state, id).named().
std::optional<RecordedPid> recorded_pid(const StateDir& state, std::string_view id);

// How ending a recorded process went.
enum class PerchEnd {
    NotRunning,   // no process of this program serving the perch has the pid: nothing was sent
    Ended,        // it ended by itself within the grace after being asked to
    Forced,       // it was ended at once, running no clean-up of its own
    Another,      // a process of this program serving the perch has the pid, but got it later: left alone
    Unconfirmed,  // one has it, and neither its mark nor its start tells whether it is the recorded one: left running
};

// Whether the recorded process was ended here.
inline bool ended_here(PerchEnd end) { return end == PerchEnd::Ended || end == PerchEnd::Forced; }

// Ends the process at `named.pid` when it is a running process of this program,
// `serves()` holds (its command line serves the perch), and recorded_process(...,
// `marks_of`, `named`) says it is ours, all asked again before each signal, as
// platform::end_own_program_if does. Nothing else is done.
PerchEnd end_recorded_process(const StateDir& state, std::string_view marks_of, const RecordedPid& named,
                              const std::function<bool()>& serves, std::chrono::milliseconds grace = PERCH_END_GRACE);

// end_recorded_process for the process that perch `id`'s record or registry row
// names (its marks are `id`'s), and then what it left: unless a process of this
// program for which `serves()` holds still runs at the pid (this process, one whose
// signal failed, one that is another's or not known to be ours), the row of `id`
// that names the pid goes, and, when it was ended here, a record of `id` naming it
// is turned to "BUSY", as the process's own end does. One left running, as
// another's or as not known to be ours, is said on standard error.
PerchEnd end_perch_process(const StateDir& state, std::string_view id, const RecordedPid& named,
                           const std::function<bool()>& serves, std::chrono::milliseconds grace = PERCH_END_GRACE);

// Takes this process's mark for perch `id`, without waiting, and holds it until the
// process ends. When it cannot (another process holds a lock over the byte, or the
// marks file cannot be used), it says so once on standard error and goes on
// without: a stop then knows this process by its start.
void mark_serving_for_life(const StateDir& state, std::string_view id);

// Whether process `pid` holds its mark for perch `id` in this state directory.
bool marked_serving(const StateDir& state, std::string_view id, std::uint32_t pid);

// A record about to be rewritten with the pid it names kept (a session's id
// refreshed): when the process at that pid started after the record was last
// written (`named_at`), the recorded process is gone and the pid was handed on;
// writing it again would date the record after that later process's start and
// make it look recorded. Its pid is turned to "BUSY" then, as the process's own
// end would have left it.
void forget_handed_on_pid(const StateDir& state, std::string_view id, InfoJson& record,
                          std::optional<std::chrono::system_clock::time_point> named_at);

// ---- A stop and the polls still starting ----
//
// A stop finds a perch's poll by its record and registry row; a poll in its first
// milliseconds (or a handed-over poll before it registered) has written neither,
// and would re-create `ready` after the stop took it away and serve on. So every
// stop notes, in the perch's folder, each process that runs a poll of the perch
// when it takes the presence away, by pid and start time; a poll checks the note
// once it has registered, and again whenever it changes while the poll runs, and
// ends if it is named there (or a poll it took over from is). The process table
// cannot tell which state directory a poll serves, so nothing is signalled on the
// strength of the table: a poll of another state directory never reads this
// folder's note.

// The most of a note that is read: it names a few running processes, a line each;
// whatever lies past this is not a stop's and is left unread.
inline constexpr std::size_t STOP_NOTE_LIMIT = 64 * 1024;

// One process named by a note: its pid and start time (platform::process_start_time).
struct NotedProcess {
    std::uint32_t pid = 0;
    std::uint64_t start = 0;
    bool operator==(const NotedProcess&) const = default;
};

// The note's text: one "<pid> <start>" line per process. The reader skips any line
// that is not two decimal numbers, and a last line without its line feed in a
// text of STOP_NOTE_LIMIT bytes or more (cut there, it may name another number).
std::string render_stop_note(const std::vector<NotedProcess>& processes);
std::vector<NotedProcess> parse_stop_note(std::string_view text);

// Every running process of this program, other than this one, for which
// `serves(pid)` holds, each with its start time: read from the process table, so
// a process that has written nothing yet is found too.
std::vector<NotedProcess> running_processes_of_program(const std::function<bool(std::uint32_t)>& serves);

// Takes perch `id`'s presence away (soft_stop_perch) and notes, just before and
// again just after, every process for which `polls_of(pid)` says it runs a poll of
// the perch. Nothing is written when no such process runs; a note that cannot be
// written is said on standard error. Each writing merges, under the note's lock,
// with what the note already names: a stop running at the same time keeps what it
// noted, and a process that is gone (or whose pid another process now has) is
// left out.
void stop_perch_presence(const StateDir& state, std::string_view id, const std::function<bool(std::uint32_t)>& polls_of);

// Whether a stop of perch `id` noted one of `processes` (a poll and the polls it
// took over from) as running a poll of it then.
bool stop_noted_any(const StateDir& state, std::string_view id, const std::vector<NotedProcess>& processes);

}  // namespace quill
