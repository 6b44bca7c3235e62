#pragma once
// Appending to a log in the state directory without following a symbolic link at
// the last path component: a planted link cannot redirect the append elsewhere.
#include <filesystem>
#include <string_view>

namespace quill::platform {

// Appends `text` to the file (created 0600 when missing) in one write; false when
// the path is a link or the file cannot be opened or written.
bool append_nofollow(const std::filesystem::path& path, std::string_view text);

}  // namespace quill::platform
