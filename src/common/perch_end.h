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
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_dir.h"
#include "platform/run.h"

namespace quill {

// How long an asked poll has to finish: ample for printing one message and
// storing what is queued, short for a person waiting on a stop.
inline constexpr std::chrono::milliseconds PERCH_END_GRACE{3000};

// Ends `pid`, which perch `id`'s record or registry row names, when it is a running
// process of this program, `confirm()` holds, and it holds its mark for the perch
// in this state directory (all asked again before each signal), as
// platform::end_own_program_if does. Then, unless `pid` still runs as a process of
// this program for which `confirm()` holds (this process; one whose signal failed;
// one that holds no mark here, of an older version or of another state
// directory), removes the row of `id` that names `pid`, and, when it was ended
// here, turns a record of `id` naming `pid` to "BUSY", as the process's own end does.
platform::EndOutcome end_perch_process(const StateDir& state, std::string_view id, std::uint32_t pid,
                                       const std::function<bool()>& confirm,
                                       std::chrono::milliseconds grace = PERCH_END_GRACE);

// ---- Whose process a pid is ----
//
// A record or pid file of this state directory may name a process long gone whose
// pid the system has since handed to another one, and that may be a process of
// this program serving a perch of the same name in another state directory: the
// process table and its command line cannot tell the two apart. So every process
// serving a perch (its polls, a Spine or Touch; a psyche wrapper for its psyche
// perch) holds, for its whole life, its mark in the perch's marks file (one byte
// at its own pid), and a process is signalled from outside only while its mark
// there is held. One of an older version holds none and is left alone: it ends
// by itself once its `ready` is gone.

// Takes this process's mark for perch `id` and holds it until the process ends;
// says on standard error when it cannot (a stop then leaves this process to end
// by itself).
void mark_serving_for_life(const StateDir& state, std::string_view id);

// Whether process `pid` holds its mark for perch `id` in this state directory.
bool marked_serving(const StateDir& state, std::string_view id, std::uint32_t pid);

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
