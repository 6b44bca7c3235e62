#pragma once
// Whole-file reads of files outside the state directory: the install manifest,
// Claude Code's settings and environment file, a file the user names, and
// standard input. They follow links, as the user's own files may be links; the
// state directory's files are read through StateDir's Disk instead.
#include <cstdio>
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

// What reading a stream to its end gave: every byte read, up to a failure, and
// the system's reason when a read failed.
struct WholeRead {
    std::string bytes;
    std::optional<std::string> error;
};
// All of `stream` from where it stands to its end.
WholeRead read_whole(std::FILE* stream);
// All of standard input: the one reader of it for every command and hook, each
// deciding what a failed read means for it.
WholeRead read_standard_input();

}  // namespace quill
