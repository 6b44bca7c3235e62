#pragma once
// Process primitives behind plain C++ types: no OS type appears here, so a Win32
// implementation can sit beside the POSIX one.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::platform {

using EnvList = std::vector<std::pair<std::string, std::string>>;

std::uint32_t current_pid();

// The path the running program was started from: what a process that starts its
// own program runs. After a version update replaced the file there (by rename, so
// this process keeps running the old file), it is still that path, which now holds
// the newer build, never the old file's "(deleted)" name. Empty when unknown.
std::filesystem::path own_executable();

// False for pid 0 and pids above INT_MAX; kill(pid, 0) succeeding or failing with
// EPERM means alive; a zombie counts as dead.
bool is_process_alive(std::uint32_t pid);

// When process `pid` started, in the system's own units: with the pid, it names one
// process for good, since a pid handed to a later process comes with a later start.
// Only for comparing; nothing when the process is gone or cannot be asked.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// When process `pid` started, by the system's wall clock (never a test's fixed
// one): to compare with the time the system stamped on a file. As exact as the
// system keeps it: Linux counts a process's start in clock ticks (10 ms) and this
// rounds down to one; Windows keeps its creation time. Nothing when the process is
// gone or cannot be asked.
std::optional<std::chrono::system_clock::time_point> process_started_at(std::uint32_t pid);

// How much later than a file's last write a process's start (process_started_at)
// may seem and still have come before that write. The two clocks' grains count:
// Linux keeps a start to a 10 ms tick and stamps a file from a clock up to a tick
// behind; Windows may stamp a file by its 15.6 ms tick, and wine by Linux's. On
// Linux, where a start is reckoned from the boot through today's wall clock, so
// does a step of that clock since the write (an NTP correction): a second there.
// A process that got the pid later would have had to get it within that moment
// after the write: on Linux, which hands pids out in turn, only once every other
// pid had been handed out since.
std::chrono::milliseconds start_time_slack();

// SIGKILL, with the liveness guards, and never pid 1 or the calling process.
void kill_pid(std::uint32_t pid);

// One row of a process table: parent id and executable name.
struct ProcessInfo {
    std::uint32_t parent = 0;
    std::string name;      // the executable name the OS reports (Linux: /proc/<pid>/comm)
    std::string cmd_name;  // base name of the first word of the command line
};
using ProcessTable = std::map<std::uint32_t, ProcessInfo>;

// Snapshot of all processes (/proc on Linux); nothing when it cannot be taken.
std::optional<ProcessTable> snapshot_processes();
// The rows of `self` and its ancestors only, enough for the ancestor walk.
std::optional<ProcessTable> snapshot_ancestry(std::uint32_t self);

// The pure ancestor walk on a table: the nearest ancestor (at most ten generations)
// whose name or command name starts with "claude" in any letter case, else the
// immediate parent, else nothing.
std::optional<std::uint32_t> find_claude_ancestor(const ProcessTable& table, std::uint32_t self);

// find_claude_ancestor on a fresh snapshot for the current process.
std::optional<std::uint32_t> get_parent_pid();

}  // namespace quill::platform
