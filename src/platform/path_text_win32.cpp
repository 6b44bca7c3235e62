/*
 * Widens the UTF-8 text before building the path, so no code page reads it.
 */
#include "platform/path_text.h"
#include "platform/win32_text.h"

namespace quill::platform {

std::filesystem::path path_from_utf8(std::string_view text) { return std::filesystem::path(win32::widen(text)); }

}  // namespace quill::platform
