/*
 * POSIX side of safe_file.h. Creating and inspecting files uses O_NOFOLLOW, O_EXCL and lstat, so a
 * link standing at the name itself is refused or reported instead of followed. The ownership and
 * permission checks use stat, so they judge where a link leads. Failures come back as text built
 * by failure from the call, the path and strerror, and write_new_file can also hand back the errno
 * as a portable code.
 */
#include "platform/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

namespace quill::platform {
namespace {

std::string failure(const char* call, const std::filesystem::path& path, int err) {
    return fmt::format("{} {} failed: {}", call, path.string(), std::strerror(err));
}

}  // namespace

std::expected<void, std::string> touch_file_nofollow(const std::filesystem::path& path) {
    // A FIFO nobody reads fails the open (ENXIO) instead of holding it; one that
    // something reads opens, and is refused with anything else not a file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(failure("open", path, errno));
    struct stat st {};
    int err = 0;
    // fstat looks at the descriptor actually opened rather than the name, so a swap at the path
    // after the open cannot change the verdict; EINVAL marks "not a regular file" for the message
    // below.
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else if (::ftruncate(fd, 0) != 0) err = errno;
    ::close(fd);
    if (err == EINVAL) return std::unexpected(fmt::format("{} is not a regular file", path.string()));
    if (err != 0) return std::unexpected(failure("truncate", path, err));
    return {};
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text,
                                                std::error_code* code) {
    const auto failed = [&](const char* call, int err) {
        if (code) *code = std::error_code(err, std::generic_category());
        return std::unexpected(failure(call, path, err));
    };
    // O_EXCL together with O_NOFOLLOW fails with EEXIST when anything, a dangling link too, is at
    // the name; generic_category turns that errno into std::errc::file_exists.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failed("open", errno);
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            // A write interrupted by a signal is retried, and a short write just advances done and
            // loops for the rest.
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            ::unlink(path.c_str());
            return failed("write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    // close can report a write error held back until then, so its failure also counts and removes
    // the file.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return failed("close", err);
    }
    return {};
}

bool is_link(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::expected<Entry, std::string> entry_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        // Nothing at the name, or a component on the way that is not a folder, is reported as
        // Missing rather than as an error.
        if (errno == ENOENT || errno == ENOTDIR) return Entry{};
        return std::unexpected(failure("lstat", path, errno));
    }
    Entry out;
    if (S_ISLNK(st.st_mode)) out.kind = EntryKind::Link;
    else if (S_ISREG(st.st_mode)) out.kind = EntryKind::File;
    else if (S_ISDIR(st.st_mode)) out.kind = EntryKind::Folder;
    else out.kind = EntryKind::Other;
    // Only a regular file gets a size; a link's own size is not reported.
    if (out.kind == EntryKind::File) out.size = static_cast<std::uintmax_t>(st.st_size);
    using namespace std::chrono;
    // The seconds and nanoseconds of the last write are joined on the system clock, then converted
    // to the filesystem clock and its duration.
    const sys_time<nanoseconds> written{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
    out.modified = time_point_cast<std::filesystem::file_time_type::duration>(file_clock::from_sys(written));
    return out;
}

bool handle_is_file_at(void*, const std::filesystem::path&) { return true; }

bool is_own_plain_dir(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return false;
    // lstat makes a link to a folder answer false; ownership is compared with the effective user
    // id.
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<std::string> private_dir_problem(const std::filesystem::path& dir) {
    // A link is judged by what it leads to, but one another user owns could be
    // pointed elsewhere after this check: it is refused whatever it leads to.
    struct stat link {};
    if (::lstat(dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != ::geteuid())
        return fmt::format("{} is a link owned by another user (uid {}); use a state directory of your own (VEY_HOME)",
                           dir.string(), link.st_uid);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != ::geteuid())
        return fmt::format("{} is owned by another user (uid {}); use a state directory of your own (VEY_HOME)",
                           dir.string(), st.st_uid);
    // For example, mode 0775 has S_IWGRP set and is refused, while 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("{} is writable by group or others; fix it with: chmod go-w {}", dir.string(),
                           dir.string());
    return std::nullopt;
}

std::optional<std::string> foreign_write_problem(const std::filesystem::path& path) {
    struct stat st {};
    // Unlike private_dir_problem, a path that cannot be examined is itself reported as unfit.
    if (::stat(path.c_str(), &st) != 0) return failure("stat", path, errno);
    if (st.st_uid != ::geteuid()) return fmt::format("{} is owned by another user (uid {})", path.string(), st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return fmt::format("{} is writable by group or others", path.string());
    return std::nullopt;
}

bool owner_check_skipped() { return false; }  // stat always names the owner

std::optional<unsigned> permission_bits(const std::filesystem::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    // The low nine bits only: a folder with st_mode 040700 gives 0700.
    return static_cast<unsigned>(st.st_mode) & 0777u;
}

}  // namespace quill::platform
