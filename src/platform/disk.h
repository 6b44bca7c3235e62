#pragma once
// The one door to files of the state directory: every operation opens the name
// itself, never what a symbolic link (or, on Windows, a reparse point) there
// leads to, refuses at once (never waiting on it) whatever else there is not a
// regular file, such as a FIFO, and every failure comes back as one error type
// naming the operation, the path and the system's reason. The posix and win32 primitives
// sit behind it; a test can put a double of its own in their place.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/entry.h"
#include "platform/file_lock.h"

namespace quill::platform {

// Why a file operation failed: `op` is the operation's name ("read", "replace",
// ...), `path` the name it was given, `message` the system's reason, and `code`
// that reason as a portable code where the system gave one (read, write_new and
// write set it, and replace when its new file cannot be made; empty otherwise).
struct FsError {
    std::string op;
    std::filesystem::path path;
    std::string message;
    std::error_code code{};

    // Something (a link too) is already at a name that had to be new.
    bool already_exists() const { return code == std::errc::file_exists; }
    // Nothing is at the name, or a folder on its way is missing.
    bool not_found() const { return code == std::errc::no_such_file_or_directory; }
    // "<path>: <reason>", for the line that reports it.
    std::string text() const { return path.string() + ": " + message; }
};

template <class T>
using FsResult = std::expected<T, FsError>;

class Disk {
public:
    virtual ~Disk() = default;

    // The whole file as bytes; an error when it is missing, a link, not a
    // regular file or unreadable.
    virtual FsResult<std::string> read(const std::filesystem::path& path) = 0;
    // The same, but no more than the first `max_bytes`: for a file that should be
    // short, whose reader must not wait on or hold whatever was put there instead.
    virtual FsResult<std::string> read_prefix(const std::filesystem::path& path, std::size_t max_bytes) = 0;
    // Creates `path`, which must not exist yet (nor be a link), holding `bytes`;
    // on failure nothing is left at the path.
    virtual FsResult<void> write_new(const std::filesystem::path& path, std::string_view bytes) = 0;
    // Creates `path` (0600) or empties the regular file there, then writes all of
    // `bytes` to it in place. For files no reader reads while they are written
    // (a log moved aside); records use `replace`.
    virtual FsResult<void> write(const std::filesystem::path& path, std::string_view bytes) = 0;
    // Replaces `path` whole with `bytes`: written to a temporary name unique to
    // this writer, then renamed over the name itself, so a reader sees the old
    // content or the new, never a part; a reader holding the file open does not
    // make it fail. Leaves no temporary file on failure.
    virtual FsResult<void> replace(const std::filesystem::path& path, std::string_view bytes) = 0;
    // Appends `bytes` in one write, creating the file (0600) when missing.
    virtual FsResult<void> append(const std::filesystem::path& path, std::string_view bytes) = 0;
    // Creates `path` or empties it (0600 when new).
    virtual FsResult<void> touch(const std::filesystem::path& path) = 0;
    // Waits for the exclusive lock on `lock_file` (created when missing).
    virtual FsResult<FileLock> lock(const std::filesystem::path& lock_file) = 0;
    // Takes the exclusive lock only when nobody holds it; an error when another
    // holder has it or the lock file cannot be opened. For a process that must be
    // the only one serving something for as long as it runs.
    virtual FsResult<FileLock> try_lock(const std::filesystem::path& lock_file) = 0;
    // Waits for a shared hold on `lock_file` (created when missing), beside any
    // other shared holder: a process says by it that it runs, until it ends.
    virtual FsResult<FileLock> lock_shared(const std::filesystem::path& lock_file) = 0;
    // Whether a holder (shared or exclusive) has `lock_file` now; an error when
    // it is missing or cannot be opened. Never creates it.
    virtual FsResult<bool> lock_held(const std::filesystem::path& lock_file) = 0;
    // Takes the mark of `pid` in `marks_file` (created when missing) without
    // waiting for it: one byte of the file, held exclusively beside other pids'
    // marks (see FileLock::acquire_mark); an error when another holds it.
    virtual FsResult<FileLock> lock_mark(const std::filesystem::path& marks_file, std::uint32_t pid) = 0;
    // Whether a process holds the mark of `pid` in `marks_file` now; an error when
    // the file is missing or cannot be opened. Never creates it.
    virtual FsResult<bool> mark_held(const std::filesystem::path& marks_file, std::uint32_t pid) = 0;
    // What is at the name itself (a link is a link, not its target), with a
    // file's size and the last write time; Missing is not an error.
    virtual FsResult<Entry> stat(const std::filesystem::path& path) = 0;
    // Removes the name itself (a link, never its target); nothing there is not an error.
    virtual FsResult<void> remove(const std::filesystem::path& path) = 0;
    // Moves the name `from` to `to` in one step, replacing whatever is at `to`:
    // both names themselves, a link as a link, never what it leads to. Both lie in
    // one folder tree of one volume.
    virtual FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;

    // The one rule for "is it there": true when anything stands at the name
    // itself, a file, a folder or a link (even one that leads nowhere); false when
    // nothing does, or when the name cannot be looked at. Asked through `stat`.
    bool exists(const std::filesystem::path& path);
    // Removes the name and, when it is a folder itself (not a link to one),
    // everything under it, through `stat` and `remove`: a link met anywhere is
    // removed as a link, never followed. Nothing there is not an error; the first
    // failure stops the removal and is returned.
    FsResult<void> remove_tree(const std::filesystem::path& path);
};

// The system's own files, through the posix or win32 primitives.
Disk& system_disk();

}  // namespace quill::platform
