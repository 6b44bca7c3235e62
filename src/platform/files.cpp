/*
 * Wraps three std::filesystem calls in their non-throwing forms and returns the error_code.
 * copy_file with copy_options::none fails when the target exists, and permissions replaces every
 * bit rather than adding or removing some.
 */
#include "platform/files.h"

namespace quill::platform {

namespace fs = std::filesystem;

std::error_code create_folders(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    return ec;
}

std::error_code copy_file_new(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::none, ec);
    return ec;
}

std::error_code set_permissions(const fs::path& path, fs::perms perms) {
    std::error_code ec;
    fs::permissions(path, perms, fs::perm_options::replace, ec);
    return ec;
}

}  // namespace quill::platform
