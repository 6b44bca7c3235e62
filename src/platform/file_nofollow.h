#pragma once
// Small files in the state directory, opened without following a symbolic link
// at the last path component: a link planted in place of a pid file or a log
// cannot redirect a read or an append to a file elsewhere.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

// The content of a regular file of at most `max_bytes`; nothing when it is missing,
// a link, not a regular file, larger, or unreadable.
std::optional<std::string> read_small_file_nofollow(const std::filesystem::path& path, std::size_t max_bytes);

// Appends `text` to the file (created 0600 when missing) in one write; false when
// the path is a link or the file cannot be opened or written.
bool append_nofollow(const std::filesystem::path& path, std::string_view text);

// An exclusive advisory lock on a lock file (created 0600 when missing, never
// through a link), held until the object is destroyed or the process ends.
class ExclusiveFileLock {
public:
    // Nothing when another holder has it or the file cannot be opened.
    static std::optional<ExclusiveFileLock> try_acquire(const std::filesystem::path& path);
    ExclusiveFileLock(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock& operator=(ExclusiveFileLock&& other) noexcept;
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    ~ExclusiveFileLock();

private:
    explicit ExclusiveFileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace quill::platform
