/*
 * Reads a process's executable and liveness from /proc and ends a process by pid. end sends
 * SIGTERM, polls until the process is gone or grace runs out, then sends SIGKILL and polls twenty
 * seconds more. The destructor calls end unless it already ran.
 */
#include "realhost/pids.h"

#include <signal.h>

#include <fstream>
#include <string>
#include <system_error>

#include "support/fork_child.h"

namespace quill::realhost {

namespace fs = std::filesystem;

fs::path executable_of(std::uint32_t pid) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (ec) return {};
    auto canonical = fs::weakly_canonical(exe, ec);
    return ec ? exe : canonical;
}

bool pid_alive(std::uint32_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return false;
    // The state letter follows the command name, which is in parentheses.
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z' && text[close + 2] != 'X';
}

bool OwnedPid::end(std::chrono::milliseconds grace) {
    ended_ = true;
    // A pid of 0 is skipped, since kill with pid 0 would signal the caller's whole process group.
    if (pid_ == 0 || !pid_alive(pid_)) return true;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    if (test::eventually([&] { return !pid_alive(pid_); }, grace)) return true;
    ::kill(static_cast<pid_t>(pid_), SIGKILL);
    return test::eventually([&] { return !pid_alive(pid_); }, std::chrono::seconds(20));
}

OwnedPid::~OwnedPid() {
    if (!ended_) end();
}

}  // namespace quill::realhost
