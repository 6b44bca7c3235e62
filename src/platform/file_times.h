#pragma once
// File times the standard library does not give.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace quill::platform {

// The file's creation (birth) time in whole seconds since 1970, links followed;
// nothing when the file system does not record it or the file cannot be read.
std::optional<std::int64_t> file_creation_epoch(const std::filesystem::path& path);

}  // namespace quill::platform
