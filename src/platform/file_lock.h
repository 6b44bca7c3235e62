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

    // Marks: many processes share one marks file, each holding exclusively the one
    // byte at the offset of its own pid (beyond the file's end: the file stays
    // empty), so another process can ask whether a given pid holds its mark there.
    // A process holds its mark for as long as it serves what the file belongs to.
    //
    // Takes the mark of `pid` in `marks_file` (created when missing, never through
    // a link) without waiting for it: an error, saying so, when another process
    // holds a lock over that byte (on Windows after trying again for a moment,
    // since mark_held takes it for an instant there).
    static std::expected<FileLock, std::string> acquire_mark(const std::filesystem::path& marks_file,
                                                             std::uint32_t pid);
    // Whether some process holds the mark of `pid` in `marks_file` now: nothing when
    // the file is missing or cannot be opened (it is never created here). Asked
    // without taking the mark where the system allows (POSIX); on Windows the mark
    // is taken for an instant, so a holder starting just then waits that instant.
    static std::optional<bool> mark_held(const std::filesystem::path& marks_file, std::uint32_t pid);

private:
    explicit FileLock(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace quill::platform
