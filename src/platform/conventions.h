#pragma once
// The small naming rules that differ between Windows and POSIX: executable file
// names, path separators and how environment names compare.
#include <string>
#include <string_view>

namespace quill::platform {

// "name.exe" on Windows, "name" elsewhere.
std::string executable_file_name(std::string_view stem);

// '/' everywhere; '\\' too on Windows.
bool is_path_separator(char c);

// Environment names compare ignoring ASCII letter case on Windows, exactly elsewhere.
bool env_names_equal(std::string_view a, std::string_view b);

// Whether the terminal multiplexer is part of this platform's set-up (Windows) or
// merely optional.
bool multiplexer_expected();

}  // namespace quill::platform
