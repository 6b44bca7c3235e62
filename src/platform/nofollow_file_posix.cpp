#include "platform/nofollow_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quill::platform {

NoFollowWriter NoFollowWriter::open_with(const std::filesystem::path& path, int flags, std::error_code& ec) {
    ec.clear();
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return {};
    }
    return NoFollowWriter(fd);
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
