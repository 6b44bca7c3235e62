#pragma once
// Whole-file reads for the small records kept in the state directory and the
// project folder.
#include <filesystem>
#include <optional>
#include <string>

namespace quill {

// The whole content of the file at `path`; nothing when it is missing, a folder,
// cannot be opened or read, or is not well-formed UTF-8.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace quill
