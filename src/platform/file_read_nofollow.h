#pragma once
// Reading a file that someone else may have put in place: a link at the last
// component is refused instead of followed.
#include <expected>
#include <filesystem>
#include <string>

namespace quill::platform {

// The whole file as bytes; an error (the system's message) when it is missing, a
// symbolic link, not a regular file or unreadable.
std::expected<std::string, std::string> read_file_nofollow(const std::filesystem::path& path);

}  // namespace quill::platform
