#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace quill::platform {

FileLock::~FileLock() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));  // closing releases the lock
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

namespace {
// Opens (creating) the lock file without following a link and waits for the
// lock of the kind `operation` names, through interruptions.
std::expected<int, std::string> open_and_lock(const std::filesystem::path& lock_file, int operation) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("open {} failed: {}", lock_file.string(), std::strerror(errno)));
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        return std::unexpected(fmt::format("flock {} failed: {}", lock_file.string(), std::strerror(err)));
    }
    return fd;
}
}  // namespace

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
    auto fd = open_and_lock(lock_file, LOCK_EX);
    if (!fd) return std::unexpected(fd.error());
    return FileLock(*fd);
}

std::expected<FileLock, std::string> FileLock::acquire_shared(const std::filesystem::path& lock_file) {
    auto fd = open_and_lock(lock_file, LOCK_SH);
    if (!fd) return std::unexpected(fd.error());
    return FileLock(*fd);
}

std::optional<bool> FileLock::held_by_another(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileLock probe(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return true;
        if (errno != EINTR) return std::nullopt;
    }
    return false;  // released as `probe` closes
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    FileLock lock(fd);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        if (errno != EINTR) return std::nullopt;
    return lock;
}

namespace {

// Open-file-description locks where the system has them: a mark then belongs to
// the descriptor that took it, so no other opening of the marks file in the same
// process (a check of another pid's mark) can let it go, as closing any descriptor
// of a file drops a classic record lock.
#ifdef F_OFD_SETLK
constexpr int kSet = F_OFD_SETLK;
constexpr int kGet = F_OFD_GETLK;
#else
constexpr int kSet = F_SETLK;
constexpr int kGet = F_GETLK;
#endif

struct flock mark_range(std::uint32_t pid) {
    struct flock range {};
    range.l_type = F_WRLCK;
    range.l_whence = SEEK_SET;
    range.l_start = static_cast<off_t>(pid);
    range.l_len = 1;
    range.l_pid = 0;  // open-file-description locks require it
    return range;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire_mark(const std::filesystem::path& marks_file, std::uint32_t pid) {
    const int fd = ::open(marks_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return std::unexpected(fmt::format("open {} failed: {}", marks_file.string(), std::strerror(errno)));
    FileLock held(fd);
    struct flock range = mark_range(pid);
    // Never waited for: a lock someone else holds over the byte would hold the
    // process here before it serves, deaf to requests to end.
    if (::fcntl(fd, kSet, &range) != 0) {
        if (errno == EACCES || errno == EAGAIN)
            return std::unexpected(fmt::format("{} is locked over this process's mark by another process", marks_file.string()));
        return std::unexpected(fmt::format("fcntl {} failed: {}", marks_file.string(), std::strerror(errno)));
    }
    return held;
}

std::optional<bool> FileLock::mark_held(const std::filesystem::path& marks_file, std::uint32_t pid) {
    const int fd = ::open(marks_file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileLock probe(fd);
    struct flock range = mark_range(pid);
    if (::fcntl(fd, kGet, &range) != 0) return std::nullopt;
    return range.l_type != F_UNLCK;
}

}  // namespace quill::platform
