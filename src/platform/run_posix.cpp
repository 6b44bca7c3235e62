// POSIX implementation of run.h: a waited child starts through posix_spawn, and
// one poll loop feeds its standard input and drains both output pipes while it
// watches the child (through a pidfd where the kernel has them) and the time
// limit; a detached child starts through a double fork.
#include "platform/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "platform/env.h"
#include "platform/process_args.h"
#include "platform/signals.h"

extern char** environ;

namespace quill::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* call, int err) { return std::string(call) + " failed: " + std::strerror(err); }

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(o.release()) {}
    Fd& operator=(Fd&& o) noexcept {
        reset(o.release());
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read, write;
};

std::expected<Pipe, std::string> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
    return Pipe{Fd(fds[0]), Fd(fds[1])};
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

bool pidfd_send_signal(int pidfd, int sig) {
#ifdef SYS_pidfd_send_signal
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
#else
    (void)pidfd;
    (void)sig;
    errno = ENOSYS;
    return false;
#endif
}

// How a reaped child ended: its exit code (128+N for signal N) and the signal.
struct Ended {
    int code = -1;
    int signal = 0;
};

Ended decode_status(int status) {
    if (WIFEXITED(status)) return {WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return {128 + WTERMSIG(status), WTERMSIG(status)};
    return {};
}

// How the child ended once it has, without blocking.
std::optional<Ended> try_reap(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Ended{};
        return std::nullopt;
    }
}

Ended reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return {};
    }
    return decode_status(status);
}

// Reads what waits in the pipe now, without waiting for more: once the child has
// ended, everything it wrote is there, however late its reader comes to it. Only
// as much as the pipe held when asked is read, so a descendant that still writes
// cannot keep the caller here.
void read_what_is_buffered(int fd, std::string& into) {
    int available = 0;
    if (::ioctl(fd, FIONREAD, &available) != 0 || available <= 0) return;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::size_t left = static_cast<std::size_t>(available);
    char buf[65536];
    while (left > 0) {
        const ssize_t r = ::read(fd, buf, std::min(left, sizeof buf));
        if (r > 0) {
            into.append(buf, static_cast<std::size_t>(r));
            left -= static_cast<std::size_t>(r);
        } else if (r < 0 && errno == EINTR) {
            continue;
        } else {
            return;
        }
    }
}

std::function<void(std::uint32_t, bool)>& wait_turn_hook() {
    static std::function<void(std::uint32_t, bool)> hook;
    return hook;
}

// Writes to a pipe whose reader may be gone must not kill us with SIGPIPE: the
// signal is blocked on this thread for the write and any pending one is taken.
ssize_t write_no_sigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const ssize_t n = ::write(fd, data, size);
    const int err = errno;
    if (n < 0 && err == EPIPE) {
        const timespec zero{0, 0};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) > 0) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

std::string base_name_of_exe(std::string link) {
    static constexpr std::string_view kDeleted = " (deleted)";
    if (link.size() > kDeleted.size() && link.ends_with(kDeleted)) link.resize(link.size() - kDeleted.size());
    return std::filesystem::path(link).filename().string();
}


// argv and envp as NUL-terminated pointer arrays that live as long as this
// object; an empty environment list stands for the caller's own.
class ChildStrings {
public:
    ChildStrings(const std::filesystem::path& program, const std::vector<std::string>& args, const EnvList& env) {
        argv_s_.push_back(program.string());
        argv_s_.insert(argv_s_.end(), args.begin(), args.end());
        for (auto& a : argv_s_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (const auto& [k, v] : env) env_s_.push_back(k + "=" + v);
        for (auto& e : env_s_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
        inherit_env_ = env.empty();
    }
    char** argv() { return argv_.data(); }
    char** envp() { return inherit_env_ ? environ : envp_.data(); }

private:
    std::vector<std::string> argv_s_, env_s_;
    std::vector<char*> argv_, envp_;
    bool inherit_env_ = true;
};

// What the status pipe of a detached start carries: the grandchild's pid from the
// process between, or why the grandchild's exec failed.
struct StatusWord {
    std::int32_t kind = 0;
    std::int32_t value = 0;
};
constexpr std::int32_t kStartedWord = 1;
constexpr std::int32_t kExecFailedWord = 2;

// Starts the child as a grandchild in a session of its own, so it is nobody's
// child here and no zombie is left behind; returns the grandchild's pid.
std::expected<RunResult, std::string> start_detached(const std::filesystem::path& program, const RunOptions& options) {
    // Everything the children need is prepared before fork: after it only
    // async-signal-safe calls are made.
    ChildStrings strings(program, options.args, options.env);
    const std::string prog = program.string();
    const std::string cwd = options.cwd ? options.cwd->string() : std::string();

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));

    const pid_t middle = ::fork();
    if (middle < 0) {
        const int err = errno;
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return std::unexpected(errno_text("fork", err));
    }
    if (middle == 0) {
        ::close(status_pipe[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) _exit(1);
        if (grandchild > 0) {
            const StatusWord said{kStartedWord, grandchild};
            (void)!::write(status_pipe[1], &said, sizeof said);
            _exit(0);
        }
        // The grandchild: no controlling terminal, standard streams on /dev/null,
        // nothing else survives exec (the status pipe is close-on-exec too).
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        StatusWord said{kExecFailedWord, 0};
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            said.value = errno;
        } else {
            ::execvpe(prog.c_str(), strings.argv(), strings.envp());
            said.value = errno;
        }
        (void)!::write(status_pipe[1], &said, sizeof said);
        _exit(127);
    }

    ::close(status_pipe[1]);
    reap(middle);
    // Two writers, the middle (the pid) and a grandchild whose exec failed (why):
    // either may come first, and each word is written whole (far below PIPE_BUF).
    std::optional<std::int32_t> started;
    std::optional<std::int32_t> exec_error;
    StatusWord words[2] = {};
    std::size_t got = 0;
    while (got < sizeof words) {
        const ssize_t n = ::read(status_pipe[0], reinterpret_cast<char*>(words) + got, sizeof words - got);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(status_pipe[0]);
    for (std::size_t i = 0; i < got / sizeof(StatusWord); ++i) {
        if (words[i].kind == kStartedWord) started = words[i].value;
        if (words[i].kind == kExecFailedWord) exec_error = words[i].value;
    }
    if (!started || *started <= 0) return std::unexpected(std::string("fork failed"));
    if (exec_error) return std::unexpected(errno_text("exec", *exec_error));
    RunResult result;
    result.pid = static_cast<std::uint32_t>(*started);
    return result;
}

}  // namespace

std::expected<RunResult, std::string> run_process(const std::filesystem::path& program, const RunOptions& options) {
    if (options.detached) return start_detached(program, options);
    Pipe in, out, err;
    if (options.stdin_from == StdinFrom::Text) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        in = std::move(*p);
    }
    if (options.stdout_to == OutputTo::Capture) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        out = std::move(*p);
    }
    if (options.stderr_to == OutputTo::Capture) {
        auto p = make_pipe();
        if (!p) return std::unexpected(p.error());
        err = std::move(*p);
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    // A session of its own, so the time limit can end the child and everything it started.
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (options.own_group) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&attr, flags);

    switch (options.stdin_from) {
        case StdinFrom::Null: posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0); break;
        case StdinFrom::Inherit: break;
        case StdinFrom::Text: posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0); break;
    }
    auto route = [&](OutputTo to, const Pipe& pipe, int target) {
        switch (to) {
            case OutputTo::Capture: posix_spawn_file_actions_adddup2(&actions, pipe.write.get(), target); break;
            case OutputTo::Discard: posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0); break;
            case OutputTo::Inherit: break;
        }
    };
    route(options.stdout_to, out, 1);
    route(options.stderr_to, err, 2);
    if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    ChildStrings strings(program, options.args, options.env);
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, strings.argv(), strings.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    in.read.reset();
    out.write.reset();
    err.write.reset();
    if (rc != 0) return std::unexpected(errno_text("posix_spawn", rc));

    const auto start = Clock::now();
    // time_point::max() stands for "no limit" (an optional here trips a false
    // maybe-uninitialized warning in g++ 12).
    constexpr auto kNever = Clock::time_point::max();
    const Clock::time_point deadline = options.time_limit ? start + *options.time_limit : kNever;
    Fd pidfd(pidfd_open(pid));

    RunResult result;
    result.pid = static_cast<std::uint32_t>(pid);
    std::size_t written = 0;
    if (in.write) {
        ::fcntl(in.write.get(), F_SETFL, ::fcntl(in.write.get(), F_GETFL) | O_NONBLOCK);
        if (options.stdin_text.empty()) in.write.reset();
    }
    std::optional<Ended> seen_end;
    const bool watch_requests = options.pass_on_termination || options.end_on_termination;
    const int wake = watch_requests ? static_cast<int>(termination_wake_handle()) : -1;
    bool passed_on = false;
    // After the child has ended, a descendant may still hold the pipes open: wait
    // for what it writes for a short grace period, then stop waiting for it. What
    // is in the pipes by then is read all the same.
    Clock::time_point drain_until = kNever;
    // A child asked to end on the caller's request is ended at once from here.
    Clock::time_point force_at = kNever;
    const auto signal_child = [&](int sig) {
        if (options.own_group) ::kill(-pid, sig);
        ::kill(pid, sig);
    };

    while (out.read || err.read || in.write || !seen_end) {
        if (const auto& hook = wait_turn_hook()) hook(result.pid, seen_end.has_value());
        const auto now = Clock::now();
        if (deadline != kNever && now >= deadline && !result.timed_out) {
            result.timed_out = true;
            if (options.own_group) ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            in.write.reset();
            drain_until = now + std::chrono::milliseconds(500);
        }
        if (drain_until != kNever && now >= drain_until) break;
        if (options.pass_on_termination && !passed_on && !seen_end && termination_signal() != 0) {
            ::kill(pid, termination_signal());
            passed_on = true;
        }
        if (options.end_on_termination && !result.ended_on_request && !seen_end && termination_signal() != 0) {
            result.ended_on_request = true;
            signal_child(SIGTERM);
            force_at = now + *options.end_on_termination;
        }
        if (force_at != kNever && now >= force_at) {
            force_at = kNever;
            // Only while it has not been reaped: its pid, and so its group, may be reused after.
            if (!seen_end) {
                signal_child(SIGKILL);
                in.write.reset();
                drain_until = std::min(drain_until, now + std::chrono::milliseconds(500));
            }
        }

        std::vector<pollfd> fds;
        if (out.read) fds.push_back({out.read.get(), POLLIN, 0});
        if (err.read) fds.push_back({err.read.get(), POLLIN, 0});
        if (in.write) fds.push_back({in.write.get(), POLLOUT, 0});
        const bool watch_pid = !seen_end && pidfd;
        if (watch_pid) fds.push_back({pidfd.get(), POLLIN, 0});
        const bool request_unseen = (options.pass_on_termination && !passed_on) ||
                                    (options.end_on_termination && !result.ended_on_request);
        if (wake >= 0 && request_unseen && !seen_end) fds.push_back({wake, POLLIN, 0});

        int wait_ms = -1;
        auto limit_by = [&](Clock::time_point t) {
            const auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
            const int m = static_cast<int>(std::clamp<long long>(ms, 0, INT_MAX));
            wait_ms = wait_ms < 0 ? m : std::min(wait_ms, m);
        };
        if (deadline != kNever && !result.timed_out) limit_by(deadline);
        if (drain_until != kNever) limit_by(drain_until);
        if (force_at != kNever) limit_by(force_at);
        if (!seen_end && !pidfd) limit_by(now + std::chrono::milliseconds(50));  // no pidfd: poll the child

        const int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0 && errno != EINTR) break;

        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (out.read && p.fd == out.read.get()) {
                char buf[65536];
                const ssize_t r = ::read(p.fd, buf, sizeof buf);
                if (r > 0) result.stdout_bytes.append(buf, static_cast<std::size_t>(r));
                else if (r == 0 || errno != EINTR) out.read.reset();
            } else if (err.read && p.fd == err.read.get()) {
                char buf[65536];
                const ssize_t r = ::read(p.fd, buf, sizeof buf);
                if (r > 0) result.stderr_bytes.append(buf, static_cast<std::size_t>(r));
                else if (r == 0 || errno != EINTR) err.read.reset();
            } else if (in.write && p.fd == in.write.get()) {
                const ssize_t w = write_no_sigpipe(p.fd, options.stdin_text.data() + written,
                                                   options.stdin_text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                else if (w < 0 && errno != EAGAIN && errno != EINTR) in.write.reset();  // the child stopped reading
                if (written >= options.stdin_text.size()) in.write.reset();
            }
        }
        if (!seen_end && (!pidfd || watch_pid)) {
            seen_end = try_reap(pid);
            // One ended on request leaves at once: its caller is ending too.
            if (seen_end && drain_until == kNever)
                drain_until = Clock::now() + (result.ended_on_request ? std::chrono::milliseconds(500)
                                                                       : std::chrono::milliseconds(2000));
        }
        // Standard input the child never read stops mattering once it has ended.
        if (seen_end) in.write.reset();
    }
    const Ended ended = seen_end ? *seen_end : reap(pid);
    // The child has ended: the rest of what it wrote waits in the pipes. A caller
    // held past the grace (a loaded machine) must still get all of it, or it would
    // take the last line for a piece of one.
    if (out.read) read_what_is_buffered(out.read.get(), result.stdout_bytes);
    if (err.read) read_what_is_buffered(err.read.get(), result.stderr_bytes);
    out.read.reset();
    err.read.reset();
    result.exit_code = ended.code;
    result.signal = ended.signal;
    if (ended.signal != 0)
        result.ended_by = result.timed_out || result.ended_on_request ? EndedBy::Termination : ended_by_signal(ended.signal);
    return result;
}

void set_wait_turn_hook(std::function<void(std::uint32_t pid, bool ended)> hook) { wait_turn_hook() = std::move(hook); }

EndedBy ended_by_signal(int signal) {
    switch (signal) {
        case SIGSEGV:
        case SIGBUS:
        case SIGILL:
        case SIGFPE:
        case SIGABRT:
        case SIGSYS:
        case SIGTRAP:
        case SIGXCPU:
        case SIGXFSZ: return EndedBy::Fault;
        default: return EndedBy::Termination;
    }
}

bool is_own_program(std::uint32_t pid) {
    if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == current_pid()) return false;
    if (!is_process_alive(pid)) return false;
    const std::string own = base_name_of_exe(own_executable().string());
    if (own.empty()) return false;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
    // The executable link is closed to us for another user's process: such a process is not ours.
    if (ec) return false;
    if (base_name_of_exe(exe.string()) == own) return true;
    if (const auto args = process_arguments(pid); args && !args->empty()) {
        if (std::filesystem::path((*args)[0]).filename().string() == own) return true;
    }
    return false;
}

bool kill_own_program(std::uint32_t pid, KillMode mode) {
    return kill_own_program_if(pid, mode, [] { return true; });
}

bool kill_own_program_if(std::uint32_t pid, KillMode mode, const std::function<bool()>& confirm) {
    return kill_process_if(pid, mode, [&] { return is_own_program(pid) && confirm(); });
}

bool kill_process_if(std::uint32_t pid, KillMode mode, const std::function<bool()>& confirm) {
    if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == current_pid()) return false;
    const int sig = mode == KillMode::Force ? SIGKILL : SIGTERM;
    // Holding a pidfd across the checks makes the signal reach the very process
    // that was checked, even if it ends and its pid is reused in between.
    Fd pidfd(pidfd_open(static_cast<pid_t>(pid)));
    if (!is_process_alive(pid) || !confirm()) return false;
    if (pidfd) return pidfd_send_signal(pidfd.get(), sig);
    return ::kill(static_cast<pid_t>(pid), sig) == 0;
}

namespace {

// How long a process ended at once may take to be gone before the caller goes on.
constexpr std::chrono::milliseconds kForcedEndWait{2000};
// How often the request to end is repeated while it has not ended.
constexpr std::chrono::milliseconds kAskAgainEvery{200};

// True once `pid` has ended (a zombie has), waiting until `deadline` at most: on
// its pidfd, which turns readable at its end, or else by looking every 10 ms.
bool wait_gone(const Fd& pidfd, std::uint32_t pid, Clock::time_point deadline) {
    for (;;) {
        if (!is_process_alive(pid)) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int wait = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
        if (!pidfd) wait = std::min(wait, 10);
        pollfd p{pidfd ? pidfd.get() : -1, POLLIN, 0};
        if (::poll(&p, 1, wait) > 0 && (p.revents & POLLIN) != 0) return true;
    }
}

}  // namespace

EndOutcome end_own_program_if(std::uint32_t pid, std::chrono::milliseconds grace, const std::function<bool()>& confirm) {
    if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == current_pid()) return EndOutcome::NotOurs;
    // One pidfd for both signals and the waits: the process asked to end is the
    // one ended at once, even if its pid is handed on in between.
    Fd pidfd(pidfd_open(static_cast<pid_t>(pid)));
    const auto send = [&](int sig) {
        if (!is_own_program(pid) || !confirm()) return false;
        if (pidfd) return pidfd_send_signal(pidfd.get(), sig);
        return ::kill(static_cast<pid_t>(pid), sig) == 0;
    };
    if (!send(SIGTERM)) return EndOutcome::NotOurs;
    const auto deadline = Clock::now() + grace;
    for (;;) {
        if (wait_gone(pidfd, pid, std::min(deadline, Clock::now() + kAskAgainEvery))) return EndOutcome::Ended;
        if (Clock::now() >= deadline) break;
        // A request that came just before a blocking call (a write to a reader that
        // has stopped reading) leaves that call waiting; a repeat interrupts it, so
        // the process still ends by itself and keeps what it was writing.
        if (!send(SIGTERM)) return EndOutcome::Ended;  // it has ended meanwhile
    }
    if (!send(SIGKILL)) return EndOutcome::Ended;  // it ended between the wait and the check
    (void)wait_gone(pidfd, pid, Clock::now() + kForcedEndWait);
    return EndOutcome::Forced;
}

}  // namespace quill::platform
