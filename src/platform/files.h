#pragma once
// Opening a file by path and replacing one file by another, with the path handed
// to the system in its own form (UTF-16 on Windows).
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>

namespace quill::platform {

// std::fopen for a path ("x" creates exclusively on every system); the handle is
// not inherited by children. Null on failure with errno set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Renames `from` over `to` in one step, replacing what is there; on Windows the
// move is written through before it returns. The error is the system's message.
std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quill::platform
