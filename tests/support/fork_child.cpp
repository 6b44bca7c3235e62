/*
 * Test helpers for work across processes. fork_child runs a function in a child that leaves
 * through _exit. wait_child polls waitpid until a deadline, then kills and reaps the child.
 * Channel carries newline-ended text over a pipe and buffers partial reads between calls. Gate
 * releases waiting children with one byte that is never read. Waits are bounded by steady_clock
 * deadlines and retried after EINTR.
 */
#include "support/fork_child.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace quill::test {
namespace {

// Signal deaths map to 128 plus the signal, like a shell: SIGTERM (15) gives 143. Any other status
// gives -1.
int exit_code_of(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

bool wait_readable(int fd, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The time left is recomputed on every round, so a retry after EINTR keeps the original
        // deadline.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc == 0) return false;
        if (errno != EINTR) return false;
    }
}

}  // namespace

pid_t fork_child(const std::function<int()>& body) {
    // Flushing before fork keeps the child from writing the parent's pending stdio output a second
    // time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    int code = 1;
    try {
        code = body();
    } catch (...) {
        code = 1;
    }
    ::_exit(code);
}

std::optional<int> wait_child(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const bool done = eventually(
        [&] {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            // A waitpid error other than EINTR, such as no such child, also ends the wait.
            return r == pid || (r < 0 && errno != EINTR);
        },
        limit);
    if (done) return exit_code_of(status);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

Channel::Channel() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Channel::~Channel() {
    if (read_fd_ >= 0) ::close(read_fd_);
    close_write();
}

void Channel::send(const std::string& line) {
    const std::string text = line + "\n";
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(write_fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // On a write error or a zero-byte write, send returns silently, possibly with only part of
        // the line written.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::optional<std::string> Channel::receive(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // One read may bring several lines; any lines left in buffer_ are returned before the pipe
        // is read again.
        if (const auto nl = buffer_.find('\n'); nl != std::string::npos) {
            std::string line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return line;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !wait_readable(read_fd_, left)) return std::nullopt;
        char chunk[512];
        const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 means every write end is closed, so no further line can arrive.
        if (n <= 0) return std::nullopt;
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }
}

void Channel::close_write() {
    if (write_fd_ >= 0) ::close(write_fd_);
    // Setting -1 lets the destructor call close_write again without closing the descriptor twice.
    write_fd_ = -1;
}

Gate::Gate() {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    read_fd_ = fds[0];
    write_fd_ = fds[1];
}

Gate::~Gate() {
    if (read_fd_ >= 0) ::close(read_fd_);
    if (write_fd_ >= 0) ::close(write_fd_);
}

// One byte that nobody reads: once it is there, every waiter sees the pipe readable.
void Gate::pass() { wait_readable(read_fd_, std::chrono::minutes(1)); }

void Gate::open() {
    const char byte = 'o';
    // The write is retried only after EINTR; other errors end the loop.
    while (::write(write_fd_, &byte, 1) < 0 && errno == EINTR) {
    }
}

}  // namespace quill::test
