#pragma once
// Process-wide reactions to the system's requests and notices.
namespace quill::platform {

// A write to a closed pipe or socket fails with an error instead of ending the
// process (POSIX raises SIGPIPE; Windows has nothing to ignore).
void ignore_broken_pipe();

// Calls `handler` with a small nonzero number when the user or the system asks
// the process to end (POSIX: SIGTERM, SIGINT, SIGHUP; Windows: Ctrl+C, Ctrl+Break,
// console close). The handler may only set a flag.
void on_termination_request(void (*handler)(int));

}  // namespace quill::platform
