/*
 * Reads a file whole, or up to max_bytes, through one descriptor opened without following a
 * last-component link and without blocking on a FIFO. fstat on that same descriptor rejects
 * anything but a regular file. Failures give the strerror text and, through set_code, the errno as
 * a generic_category code.
 */
#include "platform/file_read_nofollow.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quill::platform {

namespace {

void set_code(std::error_code* code, int err) {
    if (code) *code = std::error_code(err, std::generic_category());
}

}  // namespace

std::expected<std::string, std::string> read_file_nofollow(const std::filesystem::path& path, std::error_code* code,
                                                           std::size_t max_bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        set_code(code, errno);
        return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        set_code(code, EINVAL);
        return std::unexpected(std::string("not a regular file"));
    }
    std::string out;
    char buf[65536];
    while (out.size() < max_bytes) {
        // A read never asks for more than what is left below max_bytes: with a limit of 100, one
        // read of 100 bytes fills it and the loop ends.
        const ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int errnum = errno;
            ::close(fd);
            set_code(code, errnum);
            return std::unexpected(std::string(std::strerror(errnum)));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace quill::platform
