#pragma once
// The one way a test starts a program: run_process (run to completion) and
// StreamProcess (long-running) are built on it, and a test that needs other
// plumbing calls it directly. The child gets a process group of its own (so a
// test can end it with whatever it started), the default SIGPIPE disposition,
// and the test's environment with `extra_env` laid over it.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {

// What the child's standard input, output and error are: a descriptor of the
// parent's, /dev/null, or the parent's own stream.
inline constexpr int kInheritFd = -1;
inline constexpr int kDevNullFd = -2;
struct ChildStdio {
    int in = kDevNullFd;
    int out = kInheritFd;
    int err = kInheritFd;
};

// Starts argv[0] (searched on the child's PATH when it has no '/') in `cwd`
// (the test's own folder when not given) and returns its pid; the caller waits
// for it. A program that cannot be started exits 127 after one line on the
// child's standard error. Throws when fork fails.
pid_t spawn_child(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& extra_env = {}, ChildStdio stdio = {},
                  const std::optional<std::filesystem::path>& cwd = std::nullopt);

// The same, the child holding its mark in `marks_file` (the byte at its own pid,
// as platform::FileLock::acquire_mark takes it) from before its program starts
// until it ends: a stand-in for a process of this program that serves a perch.
pid_t spawn_marked_child(const std::filesystem::path& marks_file, const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& extra_env = {}, ChildStdio stdio = {},
                         const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace quill::test
