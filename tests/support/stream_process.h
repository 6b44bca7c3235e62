#pragma once
// A long-running child for end-to-end tests (a stream `poll`): its standard output
// is read line by line with bounded waits; it can be signalled and waited for.
// The destructor kills and reaps whatever still runs.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::test {

class StreamProcess {
public:
    // argv[0] is the program; extra_env entries override or add variables.
    // Standard input is /dev/null; standard error is kept in a buffer.
    StreamProcess(const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& extra_env = {});
    ~StreamProcess();
    StreamProcess(const StreamProcess&) = delete;
    StreamProcess& operator=(const StreamProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The next complete line of standard output (without its newline), or nothing
    // when none arrives within `limit` or the output ended.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = std::chrono::seconds(20));

    void signal(int signo);
    // The exit code (128+N for signal N), or nothing when it has not ended in time.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Everything read from standard error so far (drained while waiting).
    const std::string& err();

private:
    void pump(int timeout_ms);

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_buf_;
    std::string err_buf_;
    std::optional<int> exit_code_;
};

}  // namespace quill::test
