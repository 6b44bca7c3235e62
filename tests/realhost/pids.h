#pragma once
// Processes a real-host test caused but did not start itself (a poll's successor,
// a wrapper): what they run, and ending them by pid.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace quill::realhost {

// The executable a process runs (its canonical path), or an empty path when it is gone.
std::filesystem::path executable_of(std::uint32_t pid);

// True while a process with that id exists (a zombie counts as gone).
bool pid_alive(std::uint32_t pid);

// Ends one process by its id, and waits until it is gone.
class OwnedPid {
public:
    explicit OwnedPid(std::uint32_t pid) : pid_(pid) {}
    ~OwnedPid();
    OwnedPid(const OwnedPid&) = delete;
    OwnedPid& operator=(const OwnedPid&) = delete;

    // SIGTERM, then SIGKILL when it is still there after `grace`; true when it is gone.
    bool end(std::chrono::milliseconds grace = std::chrono::seconds(20));

private:
    std::uint32_t pid_;
    bool ended_ = false;
};

}  // namespace quill::realhost
