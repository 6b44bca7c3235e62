/*
 * Finds a program on PATH by the Windows rules: semicolon-separated folders, each name tried with
 * PATHEXT's extensions, and empty entries skipped.
 */
#include <windows.h>

#include "platform/env.h"
#include "platform/program_search.h"

namespace quill::platform {

std::optional<std::filesystem::path> find_program(std::string_view name) {
    const auto path = get_env("PATH");
    if (!path || path->empty()) return std::nullopt;
    const SearchRules rules{';', pathext_extensions(get_env("PATHEXT")), /*empty_entry_is_current_folder=*/false};
    return search_program(name, *path, rules, [](const std::filesystem::path& candidate) {
        // Any existing entry that is not a folder counts, since there is no execute bit to test; a
        // failed lookup reads as absent.
        const DWORD attributes = ::GetFileAttributesW(candidate.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    });
}

}  // namespace quill::platform
