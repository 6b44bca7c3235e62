/*
 * Starts benchmark children with posix_spawn and keeps each one's pid in a fixed table of atomic
 * slots until it is reaped, so kill_all_children, run from signal handlers and at exit, can
 * SIGKILL whatever is still alive. spawn connects standard input, output and error to pipes, a log
 * file or /dev/null, and returns a Child that owns the pid and the read end of its output pipe. A
 * Child bounds its wait with a pidfd and poll before reaping with waitpid, and its destructor and
 * move assignment kill and reap a child still running. LineReader splits a pipe into lines under a
 * deadline, and cpu_time_of reads a process's processor time from /proc.
 */
#include "proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawn so each child inherits the benchmark's environment.
extern char** environ;

namespace bench {
namespace {

// Living children, in a fixed table that a signal handler may walk.
constexpr std::size_t kSlots = 4096;
// A slot holding 0 is free; compare-exchange lets remember and forget work without a lock while a
// signal handler reads the slots.
std::array<std::atomic<pid_t>, kSlots> g_children{};

// Claims the first free slot by compare-exchange, so two callers never take the same slot.
void remember(pid_t pid) {
    for (auto& slot : g_children) {
        pid_t expected = 0;
        if (slot.compare_exchange_strong(expected, pid)) return;
    }
}

// Clears the first slot holding pid; a pid that is not in the table leaves every slot unchanged.
void forget(pid_t pid) {
    for (auto& slot : g_children) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

// Shell-style codes: an exit with 3 gives 3, death by signal 9 gives 137, and any other status
// gives 1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// A deadline already passed gives 0, so poll returns at once; the cap keeps the count within
// poll's int timeout.
int ms_until(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 2'000'000'000 ? 2'000'000'000 : static_cast<int>(left);
}

// Kills the children, then restores the default action and re-raises, so the process still ends by
// the same signal.
void on_signal(int sig) {
    kill_all_children();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// A descriptor that becomes readable when the child exits, so a wait can have a
// deadline without a sleep loop. (glibc 2.36's <sys/pidfd.h> lacks C linkage.)
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Closes a descriptor when it goes out of scope.
struct Fd {
    // -1 means there is nothing to close.
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Child::Child(pid_t pid, int stdout_fd, Clock::time_point spawned_at)
    : pid_(pid), stdout_fd_(stdout_fd), spawned_at_(spawned_at) {}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), stdout_fd_(other.stdout_fd_), spawned_at_(other.spawned_at_) {
    // The moved-from Child gets -1 in both fields so its destructor neither kills nor closes what
    // this one now owns.
    other.pid_ = -1;
    other.stdout_fd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // The child this object held is killed and reaped, and its pipe closed, before the other's
        // are taken over.
        kill_and_reap();
        if (stdout_fd_ >= 0) ::close(stdout_fd_);
        pid_ = other.pid_;
        stdout_fd_ = other.stdout_fd_;
        spawned_at_ = other.spawned_at_;
        other.pid_ = -1;
        other.stdout_fd_ = -1;
    }
    return *this;
}

Child::~Child() {
    kill_and_reap();
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// When the pidfd opens, poll on it bounds the wait; when it cannot be opened, the code goes
// straight to a blocking waitpid with no deadline.
std::optional<int> Child::wait_until(Clock::time_point deadline) {
    if (pid_ <= 0) return std::nullopt;
    // Fd closes the pidfd on every return path.
    Fd pidfd{open_pidfd(pid_)};
    if (pidfd.fd >= 0) {
        pollfd p{pidfd.fd, POLLIN, 0};
        int r;
        do {
            // After EINTR the timeout is recomputed from the deadline, so a signal does not
            // lengthen the wait.
            r = ::poll(&p, 1, ms_until(deadline));
        } while (r < 0 && errno == EINTR);
        // On a timeout pid_ stays set and registered, so the child can later be waited for again
        // or killed.
        if (r == 0) return std::nullopt;
    }
    int status = 0;
    pid_t r;
    do {
        // Once the pidfd is readable the child has exited, so this waitpid returns without
        // blocking.
        r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    forget(pid_);
    pid_ = -1;
    // A failed waitpid is reported as exit code 1.
    return r < 0 ? 1 : decode_status(status);
}

// SIGKILL cannot be caught, so the blocking waitpid that follows ends once the kernel has killed
// the child.
void Child::kill_and_reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    forget(pid_);
    pid_ = -1;
}

// Descriptors are opened with O_CLOEXEC, so only the three dup2 actions carry them into the child;
// the Fd holders close the parent's copies on return or throw, except the output read end handed
// to the Child.
Child spawn(const SpawnSpec& spec) {
    if (spec.argv.empty()) throw std::runtime_error("spawn: empty argument list");
    Fd in_r, in_w, out_r, out_w, null_fd, err_fd;
    null_fd.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (spec.stdin_text) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        in_r.fd = fds[0];
        in_w.fd = fds[1];
        // The texts are small, so the pipe buffer takes them whole before the spawn.
        const std::string& t = *spec.stdin_text;
        std::size_t done = 0;
        // Loops over partial writes until the whole text is in the pipe.
        while (done < t.size()) {
            const ssize_t n = ::write(in_w.fd, t.data() + done, t.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("writing standard input failed");
            done += static_cast<std::size_t>(n);
        }
        ::close(in_w.fd);
        in_w.fd = -1;
    }
    if (spec.capture_stdout) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        out_r.fd = fds[0];
        out_w.fd = fds[1];
    }
    if (!spec.stderr_file.empty())
        err_fd.fd = ::open(spec.stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptors 0, 1 and 2 fall back to /dev/null when no text, no capture or no opened error
    // file is given.
    posix_spawn_file_actions_adddup2(&fa, spec.stdin_text ? in_r.fd : null_fd.fd, 0);
    posix_spawn_file_actions_adddup2(&fa, spec.capture_stdout ? out_w.fd : null_fd.fd, 1);
    posix_spawn_file_actions_adddup2(&fa, err_fd.fd >= 0 ? err_fd.fd : null_fd.fd, 2);

    std::vector<char*> argv;
    for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    const auto t0 = Clock::now();
    // argv[0] is taken as a path with no PATH search; t0 is read just before, so the spawn's own
    // cost is counted in elapsed times.
    const int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("posix_spawn " + spec.argv[0] + ": " + std::strerror(rc));
    // Registered only after a successful spawn, so a failed spawn leaves no slot taken.
    remember(pid);
    // The read end leaves its Fd holder here so it survives the return inside the Child.
    const int keep = out_r.fd;
    out_r.fd = -1;
    return Child(pid, keep, t0);
}

// elapsed is read before any kill, so on a timeout it covers the limit plus poll's slack; 124 then
// marks the overrun.
int run_timed(const SpawnSpec& spec, std::chrono::nanoseconds& elapsed, std::chrono::milliseconds limit) {
    Child c = spawn(spec);
    const auto code = c.wait_until(c.spawned_at() + limit);
    elapsed = Clock::now() - c.spawned_at();
    if (!code) {
        c.kill_and_reap();
        return 124;
    }
    return *code;
}

// Lines already buffered are returned before any poll, so one read that brings several lines
// serves several calls; a trailing piece without a newline is never returned.
std::optional<std::string> LineReader::next(Clock::time_point deadline) {
    for (;;) {
        const auto nl = buf_.find('\n');
        if (nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            return line;
        }
        if (eof_) return std::nullopt;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or a poll error other than EINTR returns nothing without marking end of
        // stream.
        const int r = ::poll(&p, 1, ms_until(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return std::nullopt;
        char chunk[65536];
        const ssize_t n = ::read(fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes or an error marks end of stream; the loop then still hands out whole
        // lines left in buf_.
        if (n <= 0) {
            eof_ = true;
            continue;
        }
        buf_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::optional<std::chrono::nanoseconds> cpu_time_of(pid_t pid) {
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    long long on_cpu_ns = 0;
    if (sched >> on_cpu_ns) return std::chrono::nanoseconds(on_cpu_ns);

    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in stat is in parentheses and may contain spaces or ')', so parsing starts
    // after the last ')', and +2 skips it and the following space.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    // Fields after the command name start at field 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::atoll(field.c_str());
        if (i == 15) stime = std::atoll(field.c_str());
    }
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) return std::nullopt;
    // Example: at 100 ticks per second, utime 150 and stime 50 give 200 × 1,000,000,000 / 100 =
    // 2,000,000,000 ns, which is 2 s.
    return std::chrono::nanoseconds((utime + stime) * 1'000'000'000LL / hz);
}

// Only loads each slot and calls kill, so it can run inside a signal handler; slots cleared by
// forget are skipped.
void kill_all_children() {
    for (auto& slot : g_children) {
        const pid_t pid = slot.load();
        if (pid > 0) ::kill(pid, SIGKILL);
    }
}

// SIGPIPE is ignored so writing to a pipe whose reader has gone fails with an error instead of
// ending the benchmark.
void install_child_cleanup() {
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGINT, on_signal);
    ::signal(SIGTERM, on_signal);
    ::signal(SIGHUP, on_signal);
    std::atexit(kill_all_children);
}

}  // namespace bench
