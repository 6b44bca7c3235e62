#pragma once
// Files in the state directory that someone else may have put in place: a link at
// the last component is refused instead of followed (another local user must not
// be able to steer a read or a write).
#include <expected>
#include <filesystem>
#include <string>

namespace quill::platform {

// Creates `path` as an empty file, or truncates it to zero bytes in place (so it
// keeps its creation time). Refuses, returning false, when `path` is a symbolic
// link or cannot be opened.
bool truncate_or_create_nofollow(const std::filesystem::path& path);

// The whole file as bytes; an error (the system's message) when it is missing, a
// symbolic link, not a regular file or unreadable.
std::expected<std::string, std::string> read_file_nofollow(const std::filesystem::path& path);

}  // namespace quill::platform
