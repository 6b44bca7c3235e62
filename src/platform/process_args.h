#pragma once
// The command line of another process.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quill::platform {

// The process's argument list (program first); nothing when it is gone or may not
// be read.
std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid);

}  // namespace quill::platform
