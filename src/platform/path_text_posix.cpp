/*
 * The UTF-8 bytes become the path's native narrow string unchanged.
 */
#include "platform/path_text.h"

#include <string>

namespace quill::platform {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(std::string(text)); }

}  // namespace quill::platform
