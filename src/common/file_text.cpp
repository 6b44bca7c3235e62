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
    WholeRead read = read_whole(f);
    std::fclose(f);
    if (read.error) return std::unexpected(std::move(*read.error));
    return std::move(read.bytes);
}

WholeRead read_whole(std::FILE* stream) {
    WholeRead out;
    char buf[65536];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) out.bytes.append(buf, n);
    if (std::ferror(stream)) out.error = std::strerror(errno);
    return out;
}

WholeRead read_standard_input() { return read_whole(stdin); }

}  // namespace quill
