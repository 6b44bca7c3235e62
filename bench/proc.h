#pragma once
// Process timing helpers for the benchmark: spawn a program the cheap way
// (posix_spawn), feed it a standard input text, read its standard output line by
// line with a deadline, wait for it with a deadline, and make sure no child
// outlives the benchmark. Every wait here is bounded.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

struct SpawnSpec {
    std::vector<std::string> argv;          // argv[0] is the program path
    std::optional<std::string> stdin_text;  // written to a pipe before the spawn; nothing: /dev/null
    bool capture_stdout = false;            // standard output to a pipe (else /dev/null)
    std::filesystem::path stderr_file;      // appended to; empty: /dev/null
};

// A started child. Owns the read end of its standard output pipe, if any.
class Child {
public:
    Child() = default;
    Child(pid_t pid, int stdout_fd, Clock::time_point spawned_at);
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();  // kills and reaps a child still running

    pid_t pid() const { return pid_; }
    int stdout_fd() const { return stdout_fd_; }
    Clock::time_point spawned_at() const { return spawned_at_; }  // taken just before the spawn
    bool running() const { return pid_ > 0; }

    // Waits for the exit until `deadline`; the exit code (128+N for signal N), or
    // nothing when the deadline passed first (the child keeps running).
    std::optional<int> wait_until(Clock::time_point deadline);
    // SIGKILL and reap. Harmless on a child that has ended.
    void kill_and_reap();

private:
    pid_t pid_ = -1;
    int stdout_fd_ = -1;
    Clock::time_point spawned_at_{};
};

// Starts the child; throws std::runtime_error when the spawn itself fails.
Child spawn(const SpawnSpec& spec);

// Spawns, waits (at most `limit`) and returns the exit code; the wall time from
// just before the spawn to the reaped exit goes to `elapsed`. A child that
// overruns the limit is killed and reported as exit code 124.
int run_timed(const SpawnSpec& spec, std::chrono::nanoseconds& elapsed,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// Reads lines (without their newline) from a descriptor it does not own.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // The next whole line, or nothing at the deadline or at end of stream.
    std::optional<std::string> next(Clock::time_point deadline);
    bool at_eof() const { return eof_; }

private:
    int fd_;
    std::string buf_;
    bool eof_ = false;
};

// Processor time (user + system) that a running process has used so far, from
// /proc/<pid>/schedstat (nanoseconds), else /proc/<pid>/stat (clock ticks).
std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid);

// SIGKILLs every child that is still registered; installed for SIGINT/SIGTERM
// and at exit, so an interrupted run leaves nothing behind.
void kill_all_children();
void install_child_cleanup();

}  // namespace bench
