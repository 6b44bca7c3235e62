#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace quill::platform
