#pragma once
// Text to path: every text in this program is UTF-8, while Windows' C runtime
// reads a narrow path in its own code page. Paths made from outside text (the
// environment, arguments, stored records) go through here.
#include <filesystem>
#include <string_view>

namespace quill::platform {

std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace quill::platform
