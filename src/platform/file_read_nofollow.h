#pragma once
// Reading a file that someone else may have put in place: a link at the last
// component is refused instead of followed.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quill::platform {

// The whole file as bytes, or its first `max_bytes` when it is longer; an error
// (the system's message) when it is missing, a symbolic link, not a regular file
// or unreadable. On failure `code`, when given, receives the reason as a portable
// code (std::errc::no_such_file_or_directory for a missing file).
std::expected<std::string, std::string> read_file_nofollow(const std::filesystem::path& path,
                                                           std::error_code* code = nullptr,
                                                           std::size_t max_bytes = static_cast<std::size_t>(-1));

}  // namespace quill::platform
