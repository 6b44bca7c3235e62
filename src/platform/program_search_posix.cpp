/*
 * Finds a program on PATH by the POSIX rules: colon-separated folders, the bare name only, and an
 * empty entry meaning the current folder.
 */
#include <unistd.h>

#include "platform/env.h"
#include "platform/program_search.h"

namespace quill::platform {

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const auto path = get_env("PATH");
    if (!path || path->empty()) return std::nullopt;
    return search_program(name, *path, SearchRules{}, [](const std::filesystem::path& candidate) {
        // The error-code overload gives false, not an exception, for a path it cannot look at.
        std::error_code ec;
        return std::filesystem::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
    });
}

}  // namespace quill::platform
