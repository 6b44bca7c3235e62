/*
 * POSIX answers to the naming rules: no executable suffix, only '/' separates, names compare byte
 * for byte, and the multiplexer is optional.
 */
#include "platform/conventions.h"

namespace quill::platform {

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

bool is_path_separator(char c) { return c == '/'; }

bool env_names_equal(std::string_view a, std::string_view b) { return a == b; }

bool multiplexer_expected() { return false; }

}  // namespace quill::platform
