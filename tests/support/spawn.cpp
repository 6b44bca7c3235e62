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

}  // namespace

pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& extra_env, ChildStdio stdio,
                  const std::optional<std::filesystem::path>& cwd) {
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
    // The program is looked up on the PATH the child is given, as a shell would.
    environ = envp.data();
    ::execvp(args[0], args.data());
    static const char msg[] = "spawn: exec failed\n";
    (void)!::write(2, msg, sizeof msg - 1);
    ::_exit(127);
}

}  // namespace quill::test
