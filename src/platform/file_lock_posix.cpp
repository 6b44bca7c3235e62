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

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("open {} failed: {}", lock_file.string(), std::strerror(errno)));
    FileLock lock(fd);
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("flock {} failed: {}", lock_file.string(), std::strerror(errno)));
    }
    return lock;
}

std::expected<FileLock, std::string> FileLock::acquire_shared(const std::filesystem::path& lock_file) {
    const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(fmt::format("open {} failed: {}", lock_file.string(), std::strerror(errno)));
    FileLock lock(fd);
    while (::flock(fd, LOCK_SH) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("flock {} failed: {}", lock_file.string(), std::strerror(errno)));
    }
    return lock;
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
