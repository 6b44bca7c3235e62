#include "common/file_text.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "common/utf8.h"

namespace quill {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
    std::error_code ec;
    // A folder opens as a stream on some systems and then reads as empty; refuse it
    // up front so that it never passes for an empty file.
    if (std::filesystem::is_directory(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    if (!utf8::is_valid(text)) return std::nullopt;
    return text;
}

}  // namespace quill
