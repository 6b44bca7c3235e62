#pragma once
// A termination request (SIGTERM, SIGINT, SIGHUP on POSIX) turned into a flag that
// a long-running loop reads at its next wake-up, so it can end cleanly.
namespace quill::platform {

void install_termination_flag();
bool termination_requested();

}  // namespace quill::platform
