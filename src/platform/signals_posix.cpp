#include "platform/signals.h"

#include <csignal>
#include <initializer_list>

namespace quill::platform {

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void on_termination_request(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaction(signo, &sa, nullptr);
}

}  // namespace quill::platform
