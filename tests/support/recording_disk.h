/*
 * Every override notes its operation name and path under the mutex, then forwards the call
 * unchanged to the system Disk, so results and errors are that Disk's own. Tests read the log with
 * calls or saw, and call clear to start a fresh phase.
 */
#pragma once
// A Disk that does what the system's does and writes down every operation it was
// asked for, by name and path. Handed to `StateDir::at`, it shows whether code
// reaches the state directory's files through that StateDir's Disk: a file opened
// past it (through the system Disk directly) leaves no entry.
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/disk.h"

namespace quill::test {

// The note is taken before forwarding, so an operation is logged even when the system Disk then
// fails it.
class RecordingDisk : public platform::Disk {
public:
    struct Call {
        std::string op;  // the Disk operation's name: "read", "replace", "lock", ...
        std::filesystem::path path;
    };

    // The calls so far, oldest first.
    std::vector<Call> calls() const {
        // The copy is made under the lock because calls may be noted from other threads while a
        // test reads the log.
        std::lock_guard hold(mutex_);
        return calls_;
    }
    void clear() {
        std::lock_guard hold(mutex_);
        calls_.clear();
    }
    // Whether one of `ops` was asked for at `path` (compared after normalising).
    bool saw(std::initializer_list<std::string_view> ops, const std::filesystem::path& path) const {
        // Both sides are normalised lexically, so "dir/./info.json" matches "dir/info.json", but
        // symlinks are not resolved and a relative path never matches an absolute one.
        const auto want = path.lexically_normal();
        std::lock_guard hold(mutex_);
        for (const auto& c : calls_)
            for (const auto op : ops)
                if (c.op == op && c.path.lexically_normal() == want) return true;
        // An empty ops list, or an empty log, always answers false.
        return false;
    }

    platform::FsResult<std::string> read(const std::filesystem::path& p) override {
        note("read", p);
        return base_.read(p);
    }
    platform::FsResult<std::string> read_prefix(const std::filesystem::path& p, std::size_t max_bytes) override {
        note("read_prefix", p);
        return base_.read_prefix(p, max_bytes);
    }
    platform::FsResult<void> write_new(const std::filesystem::path& p, std::string_view bytes) override {
        note("write_new", p);
        return base_.write_new(p, bytes);
    }
    platform::FsResult<void> write(const std::filesystem::path& p, std::string_view bytes) override {
        note("write", p);
        return base_.write(p, bytes);
    }
    platform::FsResult<void> replace(const std::filesystem::path& p, std::string_view bytes) override {
        note("replace", p);
        return base_.replace(p, bytes);
    }
    platform::FsResult<void> append(const std::filesystem::path& p, std::string_view bytes) override {
        note("append", p);
        return base_.append(p, bytes);
    }
    platform::FsResult<void> touch(const std::filesystem::path& p) override {
        note("touch", p);
        return base_.touch(p);
    }
    platform::FsResult<platform::FileLock> lock(const std::filesystem::path& p) override {
        note("lock", p);
        return base_.lock(p);
    }
    platform::FsResult<platform::FileLock> try_lock(const std::filesystem::path& p) override {
        note("try_lock", p);
        return base_.try_lock(p);
    }
    platform::FsResult<platform::FileLock> lock_shared(const std::filesystem::path& p) override {
        note("lock_shared", p);
        return base_.lock_shared(p);
    }
    platform::FsResult<bool> lock_held(const std::filesystem::path& p) override {
        note("lock_held", p);
        return base_.lock_held(p);
    }
    platform::FsResult<platform::FileLock> lock_mark(const std::filesystem::path& p, std::uint32_t pid) override {
        note("lock_mark", p);
        return base_.lock_mark(p, pid);
    }
    platform::FsResult<bool> mark_held(const std::filesystem::path& p, std::uint32_t pid) override {
        note("mark_held", p);
        return base_.mark_held(p, pid);
    }
    platform::FsResult<platform::Entry> stat(const std::filesystem::path& p) override {
        note("stat", p);
        return base_.stat(p);
    }
    platform::FsResult<void> remove(const std::filesystem::path& p) override {
        note("remove", p);
        return base_.remove(p);
    }
    platform::FsResult<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // Only the source path is logged, so saw asked about a rename's destination finds nothing.
        note("rename", from);
        return base_.rename(from, to);
    }

private:
    // The op is copied into the Call's std::string here, so callers may pass any temporary text.
    void note(const char* op, const std::filesystem::path& p) {
        std::lock_guard hold(mutex_);
        calls_.push_back({op, p});
    }

    // The member is bound when the object is built, and every forward goes to the process-wide
    // system Disk, never to another wrapped Disk.
    platform::Disk& base_ = platform::system_disk();
    // It is mutable so the const readers calls and saw can still lock.
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

}  // namespace quill::test
