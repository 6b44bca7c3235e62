#include "platform/file_sync.h"

#include <fcntl.h>
#include <unistd.h>

namespace quill::platform {

bool sync_file(const std::filesystem::path& path) {
    // Without waiting: a FIFO at the name would hold a plain open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    return synced;
}

}  // namespace quill::platform
