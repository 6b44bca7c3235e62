/*
 * Windows answers to the naming rules: a ".exe" suffix, both slashes separate, and environment
 * names compare with ASCII case folded.
 */
#include "platform/conventions.h"

namespace quill::platform {

std::string executable_file_name(std::string_view stem) { return std::string(stem) + ".exe"; }

bool is_path_separator(char c) { return c == '/' || c == '\\'; }

bool env_names_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Folds only a to z, so bytes outside ASCII must match exactly.
    auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}


bool multiplexer_expected() { return true; }

}  // namespace quill::platform
