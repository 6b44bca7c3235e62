#pragma once
// An exclusive advisory lock on a lock file, so that one process at a time serves
// a perch. The lock file is created 0600 when missing and never opened through a
// symbolic link.
#include <filesystem>
#include <optional>

namespace quill::platform {

class ExclusiveFileLock {
public:
    // Nothing when another holder has it or the file cannot be opened.
    static std::optional<ExclusiveFileLock> try_acquire(const std::filesystem::path& path);
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    // Releases the lock (the process's end releases it too).
    ~ExclusiveFileLock();

private:
    explicit ExclusiveFileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quill::platform
