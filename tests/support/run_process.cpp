/*
 * Starts a child through spawn_child with three pipes, feeds its input and collects both outputs
 * in one poll loop, all without blocking. The loop ends when the child is reaped, the deadline
 * passes, or all three pipes are closed. A child still running after that is killed with its group
 * and reaped, and its wait status becomes exit_code.
 */
#include "support/run_process.h"

#include "support/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <stdexcept>

namespace quill::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    int read = -1;
    int write = -1;
};

Pipe make_pipe() {
    int fds[2];
    // O_CLOEXEC keeps these ends out of any other child; spawn_child puts the needed ends on
    // descriptors 0 to 2 with dup2, which leaves those copies open across exec.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return {fds[0], fds[1]};
}

// Setting -1 makes a second close harmless and tells the loops that the stream is finished.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is available now; closes the descriptor at end of file.
void drain(int& fd, std::string& into) {
    std::array<char, 65536> buf;
    while (fd >= 0) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n > 0) {
            into.append(buf.data(), static_cast<std::size_t>(n));
        } else if (n == 0) {
            close_fd(fd);
        } else if (errno != EINTR) {
            // EAGAIN means nothing more is available yet, so the pipe stays open; any other error
            // ends the stream.
            if (errno != EAGAIN && errno != EWOULDBLOCK) close_fd(fd);
            return;
        }
    }
}

// For example, a child killed by SIGKILL (9) gives 137; a status that is neither an exit nor a
// signal gives -1.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// For example, with 30 ms left and a cap of 50, it returns 30; past the deadline it returns 0, so
// poll never blocks.
int remaining_ms(Clock::time_point deadline, int cap_ms) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left < cap_ms ? static_cast<int>(left) : cap_ms;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv, const std::string& stdin_text,
              const std::vector<std::pair<std::string, std::string>>& extra_env, std::chrono::milliseconds timeout,
              const std::optional<std::filesystem::path>& cwd) {
    if (argv.empty()) throw std::invalid_argument("run: empty argv");
    // A child that stops reading its input must not kill the test with SIGPIPE; the
    // child itself gets the default disposition back before exec.
    ::signal(SIGPIPE, SIG_IGN);

    Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
    pid_t pid = -1;
    try {
        pid = spawn_child(argv, extra_env, {in.read, out.write, err.write}, cwd);
    } catch (...) {
        // If the spawn fails, all six ends are closed before rethrowing, so nothing leaks.
        for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) close_fd(*fd);
        throw;
    }
    // The parent drops its copies of the child's ends; otherwise the reads would never see end of
    // file.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    set_nonblocking(in.write);
    set_nonblocking(out.read);
    set_nonblocking(err.read);

    RunResult result;
    const auto deadline = Clock::now() + timeout;
    std::size_t written = 0;
    // With no input, the pipe is closed at once, so the child sees end of file straight away.
    if (stdin_text.empty()) close_fd(in.write);
    bool reaped = false;
    int status = 0;

    while (out.read >= 0 || err.read >= 0 || in.write >= 0) {
        if (Clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        if (out.read >= 0) fds[n++] = {out.read, POLLIN, 0};
        if (err.read >= 0) fds[n++] = {err.read, POLLIN, 0};
        if (in.write >= 0) fds[n++] = {in.write, POLLOUT, 0};
        // Wake now and then to notice a child that exited while a grandchild
        // still holds its pipes open.
        ::poll(fds.data(), n, remaining_ms(deadline, 50));
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            if (fds[i].fd == out.read) drain(out.read, result.out);
            else if (fds[i].fd == err.read) drain(err.read, result.err);
            else if (fds[i].fd == in.write) {
                const ssize_t w = ::write(in.write, stdin_text.data() + written, stdin_text.size() - written);
                if (w > 0) written += static_cast<std::size_t>(w);
                // The input pipe is closed once all of it is written, or on a hard error such as
                // EPIPE when the child stopped reading.
                if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdin_text.size()) close_fd(in.write);
            }
        }
        // Once the child is reaped, whatever is buffered now is taken and the loop stops without
        // waiting for end of file from a grandchild.
        if (!reaped && ::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
            drain(out.read, result.out);
            drain(err.read, result.err);
            break;
        }
    }
    // The pipes are closed before the final wait, so a grandchild writing to them gets an error
    // instead of blocking the test.
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);

    // The outputs are closed; give the child until the deadline to be reaped.
    while (!reaped && !result.timed_out) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            reaped = true;
        } else if (Clock::now() >= deadline) {
            result.timed_out = true;
        } else {
            ::poll(nullptr, 0, remaining_ms(deadline, 5));
        }
    }
    // Killing the group and the pid removes grandchildren too, and the blocking wait is retried
    // after interruptions.
    if (!reaped) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    // A child killed here reports 137.
    result.exit_code = decode_status(status);
    return result;
}

}  // namespace quill::test
