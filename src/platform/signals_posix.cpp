#include "platform/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace quill::platform {
namespace {

volatile std::sig_atomic_t g_signal = 0;
// A self-pipe: the handler writes one byte, so a wait that began just before the
// signal still sees it (a flag alone would be missed until the wait times out).
int g_pipe[2] = {-1, -1};
std::atomic<bool> g_installed{false};

extern "C" void on_termination(int signo) {
    if (g_signal == 0) g_signal = signo;
    const int saved = errno;
    if (g_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(g_pipe[1], &byte, 1);
    }
    errno = saved;
}

}  // namespace

void install_termination_handlers() {
    if (g_installed.exchange(true)) return;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_pipe[0] = g_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &sa, nullptr);
}

int termination_signal() { return g_signal; }

std::intptr_t termination_wake_handle() { return g_pipe[0]; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace quill::platform
