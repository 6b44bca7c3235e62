#pragma once
// Small files in the state directory, opened without following a symbolic link
// at the last path component: a link planted in place of a pid file or a log
// cannot redirect a read or an append to a file elsewhere.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

// The content of a regular file of at most `max_bytes`; nothing when it is missing,
// a link, not a regular file, larger, or unreadable.
std::optional<std::string> read_small_file_nofollow(const std::filesystem::path& path, std::size_t max_bytes);

// Appends `text` to the file (created 0600 when missing) in one write; false when
// the path is a link or the file cannot be opened or written.
bool append_nofollow(const std::filesystem::path& path, std::string_view text);

}  // namespace quill::platform
