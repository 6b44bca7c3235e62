#include "support/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "platform/env.h"

extern char** environ;

namespace quill::test {
namespace {

std::vector<std::string> child_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> env;
    for (const auto& [k, v] : platform::environment_with(extra)) env.push_back(k + "=" + v);
    return env;
}

// In the child: puts `from` (a parent descriptor, /dev/null, or nothing) on `target`.
void place(int from, int target, int devnull) {
    if (from == kInheritFd) return;
    ::dup2(from == kDevNullFd ? devnull : from, target);
}

// In the child: takes the mark of its own pid in `marks`, on a descriptor its
// program keeps (no close-on-exec), so the mark lasts as long as the process.
bool take_mark(const char* marks) {
    const int fd = ::open(marks, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(::getpid());
    range.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLKW, &range) == 0;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& extra_env,
            ChildStdio stdio, const std::optional<std::filesystem::path>& cwd,
            const std::optional<std::filesystem::path>& marks_file) {
    if (argv.empty()) throw std::invalid_argument("spawn_child: empty argv");
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> env = child_environment(extra_env);
    std::vector<std::string> argv_copy = argv;
    std::vector<char*> envp, args;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    const std::string folder = cwd ? cwd->string() : std::string();
    const std::string marks = marks_file ? marks_file->string() : std::string();

    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;

    ::setpgid(0, 0);
    ::signal(SIGPIPE, SIG_DFL);
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    place(stdio.in, 0, devnull);
    place(stdio.out, 1, devnull);
    place(stdio.err, 2, devnull);
    if (cwd && ::chdir(folder.c_str()) != 0) {
        static const char msg[] = "spawn: cannot enter the working folder\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    if (marks_file && !take_mark(marks.c_str())) {
        static const char msg[] = "spawn: cannot take the mark\n";
        (void)!::write(2, msg, sizeof msg - 1);
        ::_exit(127);
    }
    // The program is looked up on the PATH the child is given, as a shell would.
    environ = envp.data();
    ::execvp(args[0], args.data());
    static const char msg[] = "spawn: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
}

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& extra_env, ChildStdio stdio,
                  const std::optional<std::filesystem::path>& cwd) {
    return spawn(argv, extra_env, stdio, cwd, std::nullopt);
}

pid_t spawn_marked_child(const std::filesystem::path& marks_file, const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& extra_env, ChildStdio stdio,
                         const std::optional<std::filesystem::path>& cwd) {
    return spawn(argv, extra_env, stdio, cwd, marks_file);
}

}  // namespace quill::test
