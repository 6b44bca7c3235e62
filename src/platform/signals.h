#pragma once
// Termination requests to a long-running process (on POSIX: SIGTERM, SIGINT and
// SIGHUP). Once the handlers are installed a request is only recorded; the
// process ends at its next check, the way it ends normally, and every wait of the
// platform layer that watches for it (TcpListener::poll_readable) returns at once.
#include <cstdint>

namespace quill::platform {

// Installs the handlers; safe to call more than once. Call it before the process
// writes anything it must clean up, so a request during start-up is not fatal.
void install_termination_handlers();

// The first request's signal number, or 0 while none arrived.
int termination_signal();

// For the platform layer's waits: a handle that becomes readable at the first
// request; -1 before the handlers are installed.
std::intptr_t termination_wake_handle();

// A write to a closed pipe or socket fails with an error instead of ending the
// process (POSIX raises SIGPIPE; Windows has nothing to ignore).
void ignore_broken_pipe();

}  // namespace quill::platform
