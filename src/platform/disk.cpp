/*
 * Implements Disk over the system's files: SystemDisk forwards each operation to a no-follow
 * primitive and turns its failure into an FsError through fail, naming the operation and the path.
 * replace writes a new temporary file under a per-process, per-call name, renames it over the
 * target, and removes the temporary on any failure. exists and remove_tree work only through the
 * virtual stat and remove, so a test double of Disk gets them as well.
 */
#include "platform/disk.h"

#include <atomic>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file_append.h"
#include "platform/file_read_nofollow.h"
#include "platform/files.h"
#include "platform/nofollow_file.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/safe_file.h"

namespace quill::platform {

namespace fs = std::filesystem;

namespace {

// Packs one failure; the code defaults to empty for primitives that report only text, so
// already_exists and not_found are false for those.
std::unexpected<FsError> fail(std::string op, const fs::path& path, std::string message, std::error_code code = {}) {
    return std::unexpected(FsError{std::move(op), path, std::move(message), code});
}

class SystemDisk final : public Disk {
public:
    FsResult<std::string> read(const fs::path& path) override {
        std::error_code code;
        auto text = read_file_nofollow(path, &code);
        if (!text) return fail("read", path, text.error(), code);
        return std::move(*text);
    }

    FsResult<std::string> read_prefix(const fs::path& path, std::size_t max_bytes) override {
        std::error_code code;
        auto text = read_file_nofollow(path, &code, max_bytes);
        if (!text) return fail("read_prefix", path, text.error(), code);
        return std::move(*text);
    }

    FsResult<void> write_new(const fs::path& path, std::string_view bytes) override {
        std::error_code code;
        if (auto r = write_new_file(path, bytes, &code); !r) return fail("write_new", path, r.error(), code);
        return {};
    }

    FsResult<void> write(const fs::path& path, std::string_view bytes) override {
        std::error_code ec;
        auto out = NoFollowWriter::create_truncate(path, ec);
        // invalid_argument is reported as "not a regular file"; any other opening error keeps the
        // system's message.
        if (ec == std::errc::invalid_argument) return fail("write", path, "not a regular file", ec);
        if (ec) return fail("write", path, ec.message(), ec);
        if (auto written = out.write(bytes)) return fail("write", path, written.message(), written);
        if (auto closed = out.close()) return fail("write", path, closed.message(), closed);
        return {};
    }

    FsResult<void> replace(const fs::path& path, std::string_view bytes) override {
        // Shared by every call in the process and atomic, so two threads with one pid still get
        // different temporary names: the third call with pid 4242 uses the suffix ".tmp.4242.2".
        static std::atomic<unsigned> counter{0};
        // A path with no file name gives nothing to add a suffix to or to rename over, so it fails
        // before anything is written.
        if (path.filename().empty()) return fail("replace", path, "no file name");
        const fs::path tmp = with_suffix(path, fmt::format(".tmp.{}.{}", current_pid(), counter.fetch_add(1)));
        // Created afresh and never through a link; the rename then replaces the
        // target's name itself, never a file a link points to.
        if (auto r = write_new_file(tmp, bytes); !r) {
            // A name left by a writer that died with this pid: remove it (the
            // name itself, link or not) and try once more.
            std::error_code ignored;
            // Any first failure, not only a name already there, leads to this removal and one
            // retry; the retry's error is the one returned.
            fs::remove(tmp, ignored);
            std::error_code code;
            if (auto again = write_new_file(tmp, bytes, &code); !again) return fail("replace", path, again.error(), code);
        }
        if (auto replaced = replace_file(tmp, path); !replaced) {
            std::error_code ignored;
            // The temporary was fully written, so it is removed here to leave the target unchanged
            // and no stray file; this error carries no code.
            fs::remove(tmp, ignored);
            return fail("replace", path, replaced.error());
        }
        return {};
    }

    FsResult<void> append(const fs::path& path, std::string_view bytes) override {
        // Only success or failure is used from append_nofollow, so one fixed message covers every
        // cause.
        if (!append_nofollow(path, bytes)) return fail("append", path, "a link, not a regular file, or not writable");
        return {};
    }

    FsResult<void> touch(const fs::path& path) override {
        if (auto r = touch_file_nofollow(path); !r) return fail("touch", path, r.error());
        return {};
    }

    FsResult<FileLock> lock(const fs::path& lock_file) override {
        auto held = FileLock::acquire(lock_file);
        if (!held) return fail("lock", lock_file, held.error());
        return std::move(*held);
    }

    FsResult<FileLock> try_lock(const fs::path& lock_file) override {
        auto held = FileLock::try_acquire(lock_file);
        if (!held) return fail("try_lock", lock_file, "held by another process, or the lock file cannot be opened");
        return std::move(*held);
    }

    FsResult<FileLock> lock_shared(const fs::path& lock_file) override {
        auto held = FileLock::acquire_shared(lock_file);
        if (!held) return fail("lock_shared", lock_file, held.error());
        return std::move(*held);
    }

    FsResult<bool> lock_held(const fs::path& lock_file) override {
        const auto held = FileLock::held_by_another(lock_file);
        if (!held) return fail("lock_held", lock_file, "missing, a link, or cannot be opened");
        return *held;
    }

    FsResult<FileLock> lock_mark(const fs::path& marks_file, std::uint32_t pid) override {
        auto held = FileLock::acquire_mark(marks_file, pid);
        if (!held) return fail("lock_mark", marks_file, held.error());
        return std::move(*held);
    }

    FsResult<bool> mark_held(const fs::path& marks_file, std::uint32_t pid) override {
        const auto held = FileLock::mark_held(marks_file, pid);
        if (!held) return fail("mark_held", marks_file, "missing, a link, or cannot be opened");
        return *held;
    }

    FsResult<Entry> stat(const fs::path& path) override {
        auto entry = entry_at(path);
        if (!entry) return fail("stat", path, entry.error());
        return *entry;
    }

    FsResult<void> remove(const fs::path& path) override {
        if (const auto ec = remove_name(path)) return fail("remove", path, ec.message(), ec);
        return {};
    }

    FsResult<void> rename(const fs::path& from, const fs::path& to) override {
        if (auto moved = replace_file(from, to); !moved) return fail("rename", from, moved.error());
        return {};
    }

};

}  // namespace

// A stat error counts as not there, as does Missing; a dangling link is a Link entry, so it
// counts.
bool Disk::exists(const fs::path& path) {
    const auto entry = stat(path);
    return entry && entry->kind != EntryKind::Missing;
}

FsResult<void> Disk::remove_tree(const fs::path& path) {
    // Missing passes this step and reaches remove, which treats nothing there as success; a link
    // to a folder is a Link, so it is never descended.
    const auto entry = stat(path);
    if (!entry) return std::unexpected(entry.error());
    if (entry->kind == EntryKind::Folder) {
        // Listed whole before any removal, so the listing never meets its own changes.
        std::vector<fs::path> children;
        std::error_code ec;
        // An iterator error stops the loop and is returned before anything is removed.
        for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
        if (ec) return fail("remove_tree", path, ec.message(), ec);
        for (const auto& child : children)
            if (auto removed = remove_tree(child); !removed) return removed;
    }
    // Children go first, so the folder is empty when its own name is removed.
    return remove(path);
}

Disk& system_disk() {
    // Built on the first call and shared by every caller afterwards.
    static SystemDisk disk;
    return disk;
}

}  // namespace quill::platform
