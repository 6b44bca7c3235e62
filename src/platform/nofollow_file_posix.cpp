#include "platform/nofollow_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quill::platform {

NoFollowWriter NoFollowWriter::open_with(const std::filesystem::path& path, int flags, std::error_code& ec) {
    ec.clear();
    // Opened without waiting: a FIFO at the name would hold a plain open until a
    // reader came. Only a regular file is kept, and it is emptied only then.
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (flags & ~O_TRUNC), 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A FIFO nobody reads, or a socket: no file either.
        ec = std::error_code(errno == ENXIO ? EINVAL : errno, std::generic_category());
        return {};
    }
    NoFollowWriter out(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    if ((flags & O_TRUNC) != 0 && ::ftruncate(fd, 0) != 0) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return out;
}

NoFollowWriter NoFollowWriter::create_truncate(const std::filesystem::path& path, std::error_code& ec) {
    return open_with(path, O_TRUNC, ec);
}

NoFollowWriter NoFollowWriter::create_new(const std::filesystem::path& path, std::error_code& ec) {
    return open_with(path, O_EXCL, ec);
}

std::error_code NoFollowWriter::write(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::error_code(errno, std::generic_category());
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code NoFollowWriter::close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    // A close interrupted by a signal has still released the descriptor on Linux.
    if (::close(fd) != 0 && errno != EINTR) return std::error_code(errno, std::generic_category());
    return {};
}

}  // namespace quill::platform
