/*
 * Appends the suffix in path form, so the existing name's encoding is never converted.
 */
#include "platform/path_text.h"

namespace quill::platform {

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += path_from_utf8(suffix);
    return out;
}

}  // namespace quill::platform
