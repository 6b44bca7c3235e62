#pragma once
// Helpers for tests that prove behaviour across processes: run a function in a
// forked child, wait for children with a bound, and pass small signals through
// pipes. Every wait is bounded; nothing sleeps for a fixed time.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace quill::test {

// Runs `body` in a forked child, which exits with its result (1 when it throws)
// without running the parent's exit handlers.
pid_t fork_child(const std::function<int()>& body);

// The child's exit code (128+N when signal N ended it), or nothing when it has
// not ended within `limit` (it is then killed and reaped).
std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(60));

// Waits up to `limit` for `cond`, checking every few milliseconds.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return cond();
}

// A one-way pipe for short text lines between a parent and its children.
class Channel {
public:
    Channel();
    ~Channel();
    Channel(const Channel&) = delete;
    Channel& operator=(const Channel&) = delete;

    void send(const std::string& line);  // writes line + '\n'
    // The next line, or nothing when none arrives within `limit` or all writers closed.
    std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(20));
    void close_write();

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::string buffer_;
};

// A start line for many children: each child blocks in pass() until the parent
// calls open(), so they all begin at once.
class Gate {
public:
    Gate();
    ~Gate();
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    void pass();  // in a child: wait (at most a minute) for open()
    void open();  // in the parent; once open, the gate stays open

private:
    int read_fd_ = -1;
    int write_fd_ = -1;
};

}  // namespace quill::test
