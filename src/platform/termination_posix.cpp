/*
 * The handler stores the number of the last termination signal in one sig_atomic_t flag, which
 * termination_requested reads. SIGPIPE is ignored, so writes to closed sockets fail with errors
 * instead of ending the process.
 */
#include "platform/termination.h"

#include <csignal>
#include <initializer_list>

namespace quill::platform {
namespace {

volatile std::sig_atomic_t g_requested = 0;
extern "C" void on_termination(int signo) { g_requested = signo; }

}  // namespace

void install_termination_flag() {
    struct sigaction sa {};
    sa.sa_handler = on_termination;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

bool termination_requested() { return g_requested != 0; }

}  // namespace quill::platform
