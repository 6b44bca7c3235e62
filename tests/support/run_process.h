#pragma once
// Runs a program as a child process for a test: optional text on its standard
// input, extra environment variables on top of the test's own, standard output and
// standard error captured in full, and a generous time limit after which the
// child's whole process group is killed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {

struct RunResult {
    std::string out;         // everything the child wrote on standard output
    std::string err;         // everything the child wrote on standard error
    int exit_code = -1;      // exit status; 128+N when ended by signal N; 127 when it could not be started
    bool timed_out = false;  // the time limit ran out and the child was killed
};

// argv[0] is the program (searched on PATH when it has no '/'). Each extra_env
// entry overrides or adds one variable; `cwd` is the child's working folder
// (the test's own when not given). Output the child writes after it has exited
// (from a grandchild still holding the pipes) is not waited for.
RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text = {},
              const std::vector<std::pair<std::string, std::string>>& extra_env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(30),
              const std::optional<std::filesystem::path>& cwd = std::nullopt);

}  // namespace quill::test
