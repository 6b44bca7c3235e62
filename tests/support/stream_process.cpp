/*
 * Runs a child whose output arrives over time, through two pipes read by pump, which appends to
 * out_buf_ and err_buf_. next_line hands out complete lines from out_buf_, and wait reaps the
 * child and then drains both pipes briefly. exit_code_ marks the child as reaped, which stops
 * signal and the destructor from touching its pid again.
 */
#include "support/stream_process.h"

#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace quill::test {

StreamProcess::StreamProcess(const std::vector<std::string>& argv,
                             const std::vector<std::pair<std::string, std::string>>& extra_env) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    try {
        // Standard input is /dev/null, so a child that reads input sees end of file at once.
        pid_ = spawn_child(argv, extra_env, {kDevNullFd, out[1], err[1]});
    } catch (...) {
        for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
        throw;
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
}

StreamProcess::~StreamProcess() {
    // The destructor kills only a child not yet reaped, together with its process group.
    if (!exit_code_ && pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

void StreamProcess::pump(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    const int rc = ::poll(fds, 2, timeout_ms);
    if (rc <= 0) return;
    char buf[65536];
    int* fd_ptrs[2] = {&out_fd_, &err_fd_};
    std::string* bufs[2] = {&out_buf_, &err_buf_};
    for (int i = 0; i < 2; ++i) {
        // POLLHUP and POLLERR are also handled, so end of file is read as 0 and the descriptor is
        // closed.
        if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::read(*fd_ptrs[i], buf, sizeof buf);
        if (n > 0) {
            bufs[i]->append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(*fd_ptrs[i]);
            *fd_ptrs[i] = -1;
        }
    }
}

std::optional<std::string> StreamProcess::next_line(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto nl = out_buf_.find('\n'); nl != std::string::npos) {
            std::string line = out_buf_.substr(0, nl);
            out_buf_.erase(0, nl + 1);
            return line;
        }
        // Once the output has ended, a trailing piece with no newline stays in the buffer and is
        // never returned.
        if (out_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        // Each pump waits at most 100 ms, so the limit is checked again often.
        pump(static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    }
}

void StreamProcess::signal(int signo) {
    // After the child is reaped its pid may belong to another process, so no signal is sent then.
    if (!exit_code_) ::kill(pid_, signo);
}

std::optional<int> StreamProcess::wait(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            // The exit code is cached, so later calls to wait return it at once.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            // Collect what it wrote last; a grandchild holding the pipes is not waited for.
            const auto drain_end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drain_end) pump(50);
            return exit_code_;
        }
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        // Pumping while waiting keeps the pipes drained, so a child blocked on a full pipe can
        // still finish writing and exit.
        pump(5);
    }
}

const std::string& StreamProcess::err() {
    // pump(0) does one poll pass without waiting, picking up what is already there.
    if (err_fd_ >= 0) pump(0);
    return err_buf_;
}

}  // namespace quill::test
