#include "platform/file_append.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quill::platform {

bool append_nofollow(const std::filesystem::path& path, std::string_view text) {
    // Opened without waiting: a FIFO at the name would hold a plain open until a
    // reader came. Only a regular file is written.
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (const int status = ok ? ::fcntl(fd, F_GETFL) : -1; status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) done += static_cast<std::size_t>(n);
        else if (n < 0 && errno == EINTR) continue;
        else ok = false;
    }
    ::close(fd);
    return ok;
}

}  // namespace quill::platform
