#include "common/file_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/files.h"
#include "platform/utf8.h"

namespace quill {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A folder opens as a file on some systems and then reads as empty; refuse it
    // up front so that it never passes for an empty file.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    auto text = read_file_text(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path) {
    std::FILE* f = platform::open_file(path, "rb");
    if (f == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    std::string text;
    char buf[8192];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    const int err = errno;
    std::fclose(f);
    if (failed) return std::unexpected(std::string(std::strerror(err)));
    return text;
}

}  // namespace quill
