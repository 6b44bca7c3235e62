#pragma once
// An advisory lock on a lock file, for files that several processes read,
// change and write back: each holds the lock exclusively across its whole
// read-modify-write (or shares it, to say that it runs). The lock file is
// created when missing (never through a symbolic link) and is left in place;
// the lock ends when the holder is destroyed or the process ends.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quill::platform {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Waits until the lock on `lock_file` is this process's. The error names the
    // failing call and the system's reason.
    static std::expected<FileLock, std::string> acquire(const std::filesystem::path& lock_file);
    // Takes the lock only when nobody holds it: nothing when another holder has it
    // or the lock file cannot be opened. For a process that must be the only one
    // serving something for as long as it runs.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& lock_file);
    // Waits for a shared hold on `lock_file`: any number of shared holders at
    // once, none beside an exclusive one. For processes that each say "one of us
    // runs" for as long as they run; held_by_another tells.
    static std::expected<FileLock, std::string> acquire_shared(const std::filesystem::path& lock_file);
    // Whether some holder, shared or exclusive, has `lock_file` now: nothing when
    // the file is missing or cannot be opened (it is never created here). The
    // question takes the lock for an instant, so a holder starting just then
    // waits that instant.
    static std::optional<bool> held_by_another(const std::filesystem::path& lock_file);

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace quill::platform
