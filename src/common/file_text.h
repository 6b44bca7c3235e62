#pragma once
// Whole-file reads of files outside the state directory: the install manifest,
// Claude Code's settings and environment file, a file the user names. They
// follow links, as the user's own files may be links; the state directory's
// files are read through StateDir's Disk instead.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quill {

// The whole content of the file at `path`; nothing when it is missing, a folder,
// cannot be opened or read, or is not well-formed UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// The whole content of the file at `path` as bytes, or the system's description
// of why it could not be opened or read.
std::expected<std::string, std::string> read_file_text(const std::filesystem::path& path);

}  // namespace quill
