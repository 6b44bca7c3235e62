#pragma once
// Process primitives behind plain C++ types: no OS type appears here, so a Win32
// implementation can sit beside the POSIX one.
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

// Path of the running executable.
std::filesystem::path own_executable();

// What a child wrote and how it ended. A child ended by signal N reports 128+N.
struct CapturedOutput {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::int32_t exit_code = 0;
};

// Runs `program` with `args` (each one argument), standard input from /dev/null,
// no inherited descriptor but its two output pipes, in a session of its own;
// reads standard output on a second thread while the caller reads standard error,
// then waits without a time limit. An empty `env` inherits the caller's
// environment; a non-empty one is the child's whole environment.
// Errors name the failing call and the system's reason, e.g. "posix_spawnp
// failed: No such file or directory" (the program could not be started), or are
// READER_THREAD_FAILED: the child ran but its output could not be read. That one
// means the environment is broken; a caller stops the process with that text.
inline constexpr std::string_view READER_THREAD_FAILED = "failed to start the output reader thread";
std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env);

// Starts `program` fully detached (double fork + setsid, standard streams on
// /dev/null, no other descriptor) and does not wait. Returns the pid of the
// process that runs `program`, so no zombie is left behind.
std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env);

// Starts `program` with the caller's standard streams and the caller's
// environment with each override applied by name, and waits for it.
// Returns its exit code (128+N for a signal). A termination request the caller
// receives while it waits (its handlers installed, signals.h) is passed on to
// the child, and the wait goes on until the child has ended; on Windows the
// child also ends when the caller is ended outright.
std::expected<int, std::string> spawn_and_wait_inherit_stdio(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const EnvList& overrides);

// False for pid 0 and pids above INT_MAX; kill(pid, 0) succeeding or failing with
// EPERM means alive; a zombie counts as dead.
bool is_process_alive(std::uint32_t pid);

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
