#pragma once
// The one spawner: every child this program starts (git, the Claude runs, the
// summary run, the wrapper's inner poll, the version handoff's poll, and the
// detached wrappers, Spines and Touches) starts here. No OS type appears here.
#include <chrono>
#include <cstdint>
#include <functional>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"

namespace quill::platform {

// Where the child's standard input comes from.
enum class StdinFrom {
    Null,     // /dev/null
    Inherit,  // the caller's standard input
    Text,     // RunOptions::stdin_text, written in full, then closed
};

// Where one output stream of the child goes.
enum class OutputTo {
    Capture,  // read while the child runs (both pipes drain at once, so a flood never blocks it)
    Discard,  // /dev/null
    Inherit,  // the caller's own stream
};

struct RunOptions {
    std::vector<std::string> args;                // each element reaches the child as one argument
    EnvList env;                                  // empty: inherit the caller's; else the whole environment
    std::optional<std::filesystem::path> cwd;     // none: the caller's working folder
    StdinFrom stdin_from = StdinFrom::Null;
    std::string stdin_text;                       // with StdinFrom::Text
    OutputTo stdout_to = OutputTo::Capture;
    OutputTo stderr_to = OutputTo::Capture;
    // None: no limit. At the limit the child is killed, with everything it
    // started when it has a group of its own, and the result says timed_out.
    std::optional<std::chrono::milliseconds> time_limit;
    // True: the child gets a session (Windows: a process group, no window) of its
    // own. False: it stays in the caller's, so that what is sent to the caller's
    // group (a terminal's Ctrl+C) reaches it too, as it does a program the
    // caller runs in its own place.
    bool own_group = true;
    // True: a termination request the caller receives while it waits (its
    // handlers installed, signals.h) is passed on to the child, and the wait goes
    // on until the child has ended; on Windows the child also ends when the
    // caller is ended outright. For a child that takes the caller's place.
    bool pass_on_termination = false;
    // Set: a termination request the caller receives while it waits (its handlers
    // installed) ends the run early: the child, with everything it started when it
    // has a group of its own, is asked to end, ended at once when it has not within
    // this grace, and the result says ended_on_request. For a child whose caller
    // must itself end soon. Windows: the child alone is asked (win32_end_request.h),
    // and its job is ended once it has ended or the grace is over.
    std::optional<std::chrono::milliseconds> end_on_termination;
    // True: the child is started fully detached and not waited for: it is not
    // the caller's child (POSIX: double fork and setsid; Windows: out of the
    // caller's job), its standard streams are on the null device whatever the
    // options above say, and no time limit applies. The result carries its pid.
    bool detached = false;
};

// How a waited child ended. Its exit code alone cannot tell a child that died of
// SIGSEGV from one of ours that ended itself with 139 (128 + the number of the
// signal that asked it to end), nor a crash from a request to end.
enum class EndedBy {
    Exit,         // it exited by itself; its exit code is its own
    Termination,  // ended from outside: a termination, interrupt, hang-up or kill signal
                  // (POSIX), a console's Ctrl+C (Windows), or this run's time limit or request
    Fault,        // it died of a fault of its own: a crash signal such as SIGSEGV or SIGABRT
                  // (POSIX), an exception status such as 0xC0000005 (Windows)
};

struct RunResult {
    std::string stdout_bytes;  // empty unless captured
    std::string stderr_bytes;
    std::int32_t exit_code = 0;  // 128+N for a signal; Windows: the process's exit status as a signed number
    bool timed_out = false;
    std::uint32_t pid = 0;  // the process that runs `program`
    bool ended_on_request = false;  // RunOptions::end_on_termination ended it
    EndedBy ended_by = EndedBy::Exit;
    int signal = 0;  // POSIX: the signal the child died of; 0 when it exited
};

// How a child that ended with this Windows exit status ended: an exception status
// (a status of warning or error severity, the top bit set) is a fault of its own,
// except the one a console's Ctrl+C or Ctrl+Break ends a process with; anything
// else is its own exit code (TerminateProcess gives the code it is passed).
EndedBy ended_by_windows_status(std::uint32_t status);

// How a child that died of POSIX signal `signal` ended: the signals a process
// brings on itself (a bad memory access, an illegal or trapped instruction, an
// arithmetic fault, abort(), a forbidden system call, an exceeded CPU or file size
// limit) are a fault of its own; any other signal came from outside. POSIX only.
EndedBy ended_by_signal(int signal);

// Starts `program` (searched on PATH when it has no slash; on Windows with
// PATHEXT's extensions, a batch script running through cmd.exe) with no
// inherited descriptor but the ones the options ask for, and, unless detached,
// waits for it. Errors name the failing call and its reason, e.g. "posix_spawn
// failed: No such file or directory".
std::expected<RunResult, std::string> run_process(const std::filesystem::path& program, const RunOptions& options);

// For tests only (POSIX): from now on called at each turn of a waited child's
// wait, before its deadlines are looked at, with the child's pid and whether it has
// been seen to end, so that a test can hold the caller there as a loaded machine
// may; nothing clears it but another call (with an empty function).
void set_wait_turn_hook(std::function<void(std::uint32_t pid, bool ended)> hook);

// True only when `pid` is a live process, other than pid 0, pid 1 and this process,
// that runs this program: its executable's or its first argument's file name is
// the running executable's file name (a newer installed copy in another folder
// counts). A pid reused by another program, or one we may not inspect, is false.
bool is_own_program(std::uint32_t pid);

enum class KillMode {
    Terminate,  // ask it to end (it cleans up)
    Force,      // end it at once
};

// Signals `pid` only when is_own_program(pid); true when the signal was sent.
bool kill_own_program(std::uint32_t pid, KillMode mode = KillMode::Force);

// The same, and only when `confirm()` also holds, asked while the process is held
// so that the one confirmed is the one signalled: for a kill that must reach one
// particular process of this program (a perch's own listener), not any.
bool kill_own_program_if(std::uint32_t pid, KillMode mode, const std::function<bool()>& confirm);

// Signals `pid` only when `confirm()` holds, asked while the process is held, whatever
// program it runs: for a process this one started and knows by more than its
// program's name (a successor started from another install, or through a script,
// known by its arguments). Never pid 0, pid 1 or this process; true when sent.
bool kill_process_if(std::uint32_t pid, KillMode mode, const std::function<bool()>& confirm);

// How end_own_program_if went.
enum class EndOutcome {
    NotOurs,  // not a running process of this program, or `confirm()` said no: nothing was sent
    Ended,    // it ended by itself within the grace after being asked to
    Forced,   // it was ended at once, running no clean-up of its own
};

// Ends `pid` the way that loses nothing it holds: asks it to end (Terminate), and
// again every 200 ms (a repeat interrupts a call that blocked after the first),
// waits up to `grace` for it to be gone, then ends it at once (Force) and waits a
// little more for that. Each signal goes only to the process held since the first check,
// and only while it is ours and `confirm()` holds. Windows has no signal for it: the
// request goes through the process's end-request event (win32_end_request.h), and
// one without it (a build from before them) is ended at once.
EndOutcome end_own_program_if(std::uint32_t pid, std::chrono::milliseconds grace, const std::function<bool()>& confirm);

}  // namespace quill::platform
