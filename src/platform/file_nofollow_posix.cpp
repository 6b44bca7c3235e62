/*
 * Opens with create and truncate, refusing a symbolic link at the last component, then closes;
 * false if either step fails.
 */
#include "platform/file_nofollow.h"

#include <fcntl.h>
#include <unistd.h>

namespace quill::platform {

bool truncate_or_create_nofollow(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    return ::close(fd) == 0;
}

}  // namespace quill::platform
