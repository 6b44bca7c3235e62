#pragma once
// Text to path: every text in this program is UTF-8, while Windows' C runtime
// reads a narrow path in its own code page. Paths made from outside text (the
// environment, arguments, stored records) go through here, and so does every
// name derived from another path: never `path(p.string() + ...)`, which turns a
// name outside ASCII into another name on Windows.
#include <filesystem>
#include <string_view>

namespace quill::platform {

std::filesystem::path path_from_utf8(std::string_view text);

// `path` with `suffix` (UTF-8) added to its last component, as the files kept
// beside another are named ("alice.json" and "alice.json.lock"). The path
// itself is never turned into text and back.
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

}  // namespace quill::platform
