#pragma once
// Finding a program on the search path the way the platform's own shell does.
// POSIX tries the bare name in each PATH folder. Windows tries, in each folder,
// the name with each extension of PATHEXT: an npm install of the Claude host
// gives `claude.cmd`, not `claude.exe`, and CreateProcess alone finds only the
// latter. The search is pure; `find_program` feeds it this process's
// environment and file system.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::platform {

using IsProgram = std::function<bool(const std::filesystem::path&)>;

// The extensions PATHEXT names (';'-separated, each with its dot, empty entries
// dropped); ".COM;.EXE;.BAT;.CMD" when it is unset or names none.
std::vector<std::string> pathext_extensions(std::optional<std::string_view> pathext);

// How one system reads its search path.
struct SearchRules {
    char separator = ':';
    std::vector<std::string> extensions;  // none: the bare name only
    // POSIX reads an empty entry as the current folder; Windows skips it (a
    // trailing ';' is common there and must not make the current project a
    // place the host program is taken from).
    bool empty_entry_is_current_folder = true;
};

// The first candidate `is_program` accepts, folder by folder in the order of
// `path_value`. In each folder: the bare name when there are no extensions or
// the name already ends with one of them (letter case ignored), else the name
// with each extension in turn. An empty name, or one holding a folder
// separator, finds nothing.
std::optional<std::filesystem::path> search_program(std::string_view name, std::string_view path_value,
                                                    const SearchRules& rules, const IsProgram& is_program);

// A batch script (.cmd or .bat, any letter case), which Windows runs only
// through its command interpreter.
bool is_batch_script(const std::filesystem::path& program);

// `name` found on this process's PATH (with PATHEXT on Windows): a regular
// file, executable on POSIX. Nothing when it is not there.
std::optional<std::filesystem::path> find_program(std::string_view name);

}  // namespace quill::platform
