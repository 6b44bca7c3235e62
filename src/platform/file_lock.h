#pragma once
// An advisory lock held on a lock file for the life of the value, for writers
// that read, change and replace a shared file: each holds the lock across its
// read and its replace, so no change is lost to a concurrent writer. The lock
// ends with the process, so a crash never leaves it held.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>

namespace quill::platform {

class FileLock {
public:
    // Opens (creating, never following a link) `lock_path` and takes its exclusive
    // lock, waiting at most `limit`. The error says why it could not.
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_path,
                                                        std::chrono::milliseconds limit);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quill::platform
