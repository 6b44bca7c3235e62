// POSIX process primitives: spawning with captured output, detached spawning,
// liveness, kill, and the /proc process table for the ancestor walk.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/env.h"
#include "platform/signals.h"

extern char** environ;

namespace quill::platform {
namespace {

// argv/envp as NUL-terminated pointer arrays that live as long as this object.
class CStrings {
public:
    explicit CStrings(std::vector<std::string> items) : items_(std::move(items)) {
        for (auto& s : items_) ptrs_.push_back(s.data());
        ptrs_.push_back(nullptr);
    }
    char** get() { return ptrs_.data(); }

private:
    std::vector<std::string> items_;
    std::vector<char*> ptrs_;
};

std::vector<std::string> make_argv(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> make_envp(const EnvList& env) {
    std::vector<std::string> out;
    out.reserve(env.size());
    for (const auto& [k, v] : env) out.push_back(k + "=" + v);
    return out;
}

std::string read_to_end(int fd) {
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    ::close(fd);
    return out;
}

int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return exit_code_of(status);
}

// Waits for `pid` and passes on to it the first termination request this process
// receives meanwhile (once its handlers are installed): a process that only waits
// for the one doing its work must never leave that one running without it. The
// wait blocks on the child's process descriptor and the request's wake-up pipe;
// a kernel without process descriptors is looked at once a second instead.
int wait_passing_on_termination(pid_t pid) {
    const int wake = static_cast<int>(termination_wake_handle());
    const int child = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool passed_on = false;
    int code = -1;
    for (;;) {
        if (!passed_on && termination_signal() != 0) {
            ::kill(pid, termination_signal());
            passed_on = true;
        }
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            code = exit_code_of(status);
            break;
        }
        if (r < 0 && errno != EINTR) break;
        pollfd fds[2]{};
        nfds_t n = 0;
        if (child >= 0) fds[n++] = {child, POLLIN, 0};
        if (wake >= 0 && !passed_on) fds[n++] = {wake, POLLIN, 0};
        if (n == 0) {
            code = wait_exit_code(pid);
            break;
        }
        (void)::poll(fds, n, child >= 0 ? -1 : 1000);
    }
    if (child >= 0) ::close(child);
    return code;
}

// posix_spawn attributes and file actions shared by the spawners: a fresh
// session when asked, default signal dispositions, and every descriptor above
// standard error closed in the child.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnSetup(bool new_session) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t all;
        sigfillset(&all);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setsigmask(&attr, &none);
        short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
        if (new_session) flags |= POSIX_SPAWN_SETSID;
        posix_spawnattr_setflags(&attr, flags);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

std::filesystem::path own_executable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env) {
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0)
        return std::unexpected(std::string("pipe (stdout) failed: ") + std::strerror(errno));
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        return std::unexpected(std::string("pipe (stderr) failed: ") + std::strerror(err));
    }

    SpawnSetup setup(/*new_session=*/true);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_pipe[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    CStrings argv(make_argv(program, args));
    CStrings envp(make_envp(env));
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.get(),
                                  env.empty() ? environ : envp.get());
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        // posix_spawnp returns the error number rather than setting errno.
        return std::unexpected(std::string("posix_spawnp failed: ") + std::strerror(rc));
    }

    // Both pipes drain at once so a child filling one never blocks on the other.
    CapturedOutput result;
    std::thread reader;
    try {
        reader = std::thread([&] { result.stdout_bytes = read_to_end(out_pipe[0]); });
    } catch (const std::system_error&) {
        // The child's standard output goes unread (its writes fail); it is still
        // waited for, so neither a descriptor nor a zombie is left behind.
        ::close(out_pipe[0]);
        read_to_end(err_pipe[0]);
        wait_exit_code(pid);
        return std::unexpected(std::string(READER_THREAD_FAILED));
    }
    result.stderr_bytes = read_to_end(err_pipe[0]);
    reader.join();
    result.exit_code = wait_exit_code(pid);
    return result;
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env) {
    // Everything the children need is prepared before fork: after it only
    // async-signal-safe calls are made.
    CStrings argv(make_argv(program, args));
    CStrings envp(make_envp(env));
    char** child_env = env.empty() ? environ : envp.get();
    const std::string prog = program.string();

    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) return std::unexpected(std::string("pipe failed: ") + std::strerror(errno));

    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(status_pipe[0]);
        ::close(status_pipe[1]);
        return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
    }
    if (middle == 0) {
        ::close(status_pipe[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) _exit(1);
        if (grandchild > 0) {
            const std::int32_t gp = grandchild;
            (void)!::write(status_pipe[1], &gp, sizeof gp);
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
        ::execvpe(prog.c_str(), argv.get(), child_env);
        const std::int32_t err = errno;
        (void)!::write(status_pipe[1], &err, sizeof err);
        _exit(127);
    }

    ::close(status_pipe[1]);
    wait_exit_code(middle);
    std::int32_t words[2] = {0, 0};
    std::size_t got = 0;
    while (got < sizeof words) {
        const ssize_t n = ::read(status_pipe[0], reinterpret_cast<char*>(words) + got, sizeof words - got);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else break;
    }
    ::close(status_pipe[0]);
    if (got < sizeof(std::int32_t) || words[0] <= 0) return std::unexpected(std::string("fork failed"));
    if (got == sizeof words) return std::unexpected(std::string("exec failed: ") + std::strerror(words[1]));
    return static_cast<std::uint32_t>(words[0]);
}

std::expected<int, std::string> spawn_and_wait_inherit_stdio(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const EnvList& overrides) {
    EnvList env = environment();
    for (const auto& [k, v] : overrides) {
        std::erase_if(env, [&](const auto& e) { return e.first == k; });
        env.emplace_back(k, v);
    }
    SpawnSetup setup(/*new_session=*/false);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    CStrings argv(make_argv(program, args));
    CStrings envp(make_envp(env));
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv.get(), envp.get());
    if (rc != 0) return std::unexpected(std::string("cannot start ") + program.string() + ": " + std::strerror(rc));
    return wait_passing_on_termination(pid);
}

bool is_process_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its exit status is left for its parent.
    if (auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat")) {
        const auto close = stat->rfind(')');
        if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
    }
    return true;
}

void kill_pid(std::uint32_t pid) {
    if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == current_pid()) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// One process's row of the table, read from /proc.
std::optional<ProcessInfo> read_process_info(const std::string& pid) {
    const auto stat = read_small_file("/proc/" + pid + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
    ProcessInfo info;
    info.parent = static_cast<std::uint32_t>(ppid);
    if (auto comm = read_small_file("/proc/" + pid + "/comm")) {
        while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
        info.name = *comm;
    }
    if (auto cmdline = read_small_file("/proc/" + pid + "/cmdline"); cmdline && !cmdline->empty()) {
        const std::string first = cmdline->substr(0, cmdline->find('\0'));
        const auto space = first.find(' ');
        info.cmd_name = std::filesystem::path(first.substr(0, space)).filename().string();
    }
    return info;
}

std::optional<ProcessTable> snapshot_processes() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    ProcessTable table;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (auto info = read_process_info(name))
            table.emplace(static_cast<std::uint32_t>(std::stoul(name)), std::move(*info));
    }
    return table;
}

std::optional<ProcessTable> snapshot_ancestry(std::uint32_t self) {
    ProcessTable table;
    std::uint32_t pid = self;
    // The walk looks at most ten generations up; one more row tells it where the chain ends.
    for (int generation = 0; generation <= 11 && pid != 0 && !table.contains(pid); ++generation) {
        auto info = read_process_info(std::to_string(pid));
        if (!info) break;
        const std::uint32_t parent = info->parent;
        table.emplace(pid, std::move(*info));
        pid = parent;
    }
    if (table.empty()) return std::nullopt;
    return table;
}


}  // namespace quill::platform
