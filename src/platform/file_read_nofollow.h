#pragma once
// Reading a file that someone else may have put in place: a link at the last
// component is refused instead of followed.
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quill::platform {

// The whole file as bytes; an error (the system's message) when it is missing, a
// symbolic link, not a regular file or unreadable. On failure `code`, when given,
// receives the reason as a portable code (std::errc::no_such_file_or_directory
// for a missing file).
std::expected<std::string, std::string> read_file_nofollow(const std::filesystem::path& path,
                                                           std::error_code* code = nullptr);

}  // namespace quill::platform
