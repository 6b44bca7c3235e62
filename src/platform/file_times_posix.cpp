/*
 * Gets the birth time through statx where the headers define STATX_BTIME, with links followed; a
 * clear mask bit means the file system gave none. Without STATX_BTIME the result is always
 * nothing.
 */
#include "platform/file_times.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace quill::platform {

std::optional<std::int64_t> file_creation_epoch(const std::filesystem::path& path) {
#if defined(STATX_BTIME)
    struct statx sx {};
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &sx) != 0) return std::nullopt;
    if (!(sx.stx_mask & STATX_BTIME)) return std::nullopt;
    return static_cast<std::int64_t>(sx.stx_btime.tv_sec);
#else
    (void)path;
    return std::nullopt;
#endif
}

}  // namespace quill::platform
