#pragma once
// Writing marker files in the state directory without following a link planted
// in their place (another local user must not be able to steer the write).
#include <filesystem>

namespace quill::platform {

// Creates `path` as an empty file, or truncates it to zero bytes in place (so it
// keeps its creation time). Refuses, returning false, when `path` is a symbolic
// link or cannot be opened.
bool truncate_or_create_nofollow(const std::filesystem::path& path);

}  // namespace quill::platform
