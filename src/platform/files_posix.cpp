#include "platform/files.h"

#include <system_error>

namespace quill::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), (std::string(mode) + "e").c_str());
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::rename(from, to, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
}

std::error_code remove_name(const std::filesystem::path& path) {
    // unlink frees the name at once, whoever holds the file open.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    return ec;
}

}  // namespace quill::platform
