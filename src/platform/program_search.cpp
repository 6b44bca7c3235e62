/*
 * Finds a program by name the way a shell uses a PATH-style list. pathext_extensions turns a
 * PATHEXT-style value into a list of extensions. search_program tries each candidate name in each
 * folder of the list in turn and returns the first path the caller's is_program accepts.
 * Extensions are compared with ASCII letter case ignored.
 */
#include "platform/program_search.h"

#include <algorithm>

#include "platform/path_text.h"

namespace quill::platform {
namespace {

// Only A-Z are folded; every other byte, UTF-8 included, must match exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty tail matches any text.
bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
    if (tail.size() > text.size()) return false;
    return std::ranges::equal(text.substr(text.size() - tail.size()), tail,
                              [](char a, char b) { return lower(a) == lower(b); });
}

}  // namespace

// For example, ".exe;CMD;.;;.Bat" gives .exe and .Bat: CMD has no dot, "." is too short and the
// empty item is skipped. A value that is missing or has no usable entry gives the four defaults.
std::vector<std::string> pathext_extensions(std::optional<std::string_view> pathext) {
    std::vector<std::string> out;
    std::string_view rest = pathext.value_or("");
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const auto item = rest.substr(0, end);
        // An entry without its dot would glue onto the name ("claudeCMD").
        if (item.size() > 1 && item.front() == '.') out.emplace_back(item);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    if (out.empty()) out = {".COM", ".EXE", ".BAT", ".CMD"};
    return out;
}

std::optional<std::filesystem::path> search_program(std::string_view name, std::string_view path_value,
                                                    const SearchRules& rules, const IsProgram& is_program) {
    const auto& extensions = rules.extensions;
    // A name holding a slash or backslash is a path, not something to search for.
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return std::nullopt;
    std::vector<std::string> names;
    // A name that already ends in a listed extension is tried only as it is. Otherwise each
    // extension is appended in list order and the bare name is never tried: "tool" with .EXE and
    // .CMD tries tool.EXE, then tool.CMD.
    const bool has_extension =
        std::ranges::any_of(extensions, [&](const std::string& ext) { return ends_with_ignoring_case(name, ext); });
    if (extensions.empty() || has_extension) names.emplace_back(name);
    else
        for (const auto& ext : extensions) names.push_back(std::string(name) + ext);
    // An empty path_value still yields one empty entry, and the text after the last separator
    // counts as an entry.
    std::size_t start = 0;
    for (;;) {
        const auto end = path_value.find(rules.separator, start);
        const auto entry = path_value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // Empty entries, as in "a;;b" or at either end, are skipped unless the rules make them the
        // current folder.
        if (!entry.empty() || rules.empty_entry_is_current_folder) {
            const std::filesystem::path folder = entry.empty() ? std::filesystem::path(".") : path_from_utf8(entry);
            for (const auto& candidate_name : names) {
                const std::filesystem::path candidate = folder / path_from_utf8(candidate_name);
                // Folder order comes before name order: a tool.CMD in an earlier folder wins over
                // a tool.EXE in a later one.
                if (is_program(candidate)) return candidate;
            }
        }
        if (end == std::string_view::npos) return std::nullopt;
        start = end + 1;
    }
}

// Only the file name is checked, so a folder named x.bat in the path does not count.
bool is_batch_script(const std::filesystem::path& program) {
    const std::string name = program.filename().string();
    return ends_with_ignoring_case(name, ".cmd") || ends_with_ignoring_case(name, ".bat");
}

}  // namespace quill::platform
