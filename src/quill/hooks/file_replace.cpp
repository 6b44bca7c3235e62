/*
 * Both entry points put the new bytes into a fresh temporary file beside the target and pass it to
 * finish, which sets the permissions, flushes and renames it. Every failure path removes the
 * temporary file and returns the error text instead of throwing.
 */
#include "quill/hooks/file_replace.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "platform/file_sync.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;

// Builds '.' plus the target's name, with a '.tmp.<pid>.<n>' suffix added, in the target's own
// folder so the rename stays on one filesystem. The process id and the counter keep concurrent
// writers apart: process 42's first call for dir/a.txt gives a name ending in .tmp.42.0.
fs::path temp_beside(const fs::path& target) {
    static std::atomic<unsigned> counter{0};
    fs::path name = ".";
    name += target.filename();
    return target.parent_path() /
           platform::with_suffix(name, fmt::format(".tmp.{}.{}", platform::current_pid(), counter.fetch_add(1)));
}

// Gives `tmp` its permissions, flushes it and renames it over `target`; removes
// `tmp` on any failure.
std::expected<void, std::string> finish(const fs::path& tmp, const fs::path& target, fs::perms perms) {
    const std::error_code ec = platform::set_permissions(tmp, perms);
    std::expected<void, std::string> done;
    if (ec) done = std::unexpected(ec.message());
    else {
        (void)platform::sync_file(tmp);
        done = platform::replace_file(tmp, target);
    }
    if (!done) (void)platform::remove_name(tmp);
    return done;
}

}  // namespace

std::expected<void, std::string> replace_with_text(const fs::path& target, std::string_view text, fs::perms perms) {
    const fs::path tmp = temp_beside(target);
    // The 'x' mode refuses a name that already exists, so a leftover file is never written into.
    std::FILE* f = platform::open_file(tmp, "wbx");
    if (f == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Saved before fclose, which may change errno: a failed write reports this value, and a failed
    // close reports its own.
    const int write_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!wrote || !closed) {
        const int err = wrote ? errno : write_errno;
        (void)platform::remove_name(tmp);
        return std::unexpected(std::string(std::strerror(err)));
    }
    return finish(tmp, target, perms);
}

std::expected<void, std::string> replace_with_copy(const fs::path& target, const fs::path& source) {
    std::error_code ec;
    // The permissions are read first, so a missing source fails before any temporary file exists.
    const fs::perms perms = fs::status(source, ec).permissions();
    if (ec) return std::unexpected(ec.message());
    const fs::path tmp = temp_beside(target);
    if (const auto copied = platform::copy_file_new(source, tmp)) {
        (void)platform::remove_name(tmp);
        return std::unexpected(copied.message());
    }
    return finish(tmp, target, perms);
}

}  // namespace quill::hooks
