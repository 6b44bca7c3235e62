/*
 * Builds command-line text that a child's C runtime splits back into the original arguments. Each
 * argument is quoted only when needed, and a run of backslashes is doubled wherever it comes
 * before a quote. batch_command_line instead puts every part in quotes and refuses the characters
 * cmd.exe would rewrite.
 */
#include "platform/windows_command_line.h"

namespace quill::platform {

std::string quote_windows_argument(std::string_view arg) {
    // Example: abc passes bare, while the empty string becomes "" so that it still counts as an
    // argument.
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // Before a quote, backslashes are doubled and one more escapes the quote itself.
            // Example: a\"b, which holds one backslash, becomes "a\\\"b".
            out.append(backslashes * 2 + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    out += '"';
    return out;
}

std::string windows_command_line(const std::vector<std::string>& argv) {
    std::string out;
    for (const auto& arg : argv) {
        if (!out.empty()) out += ' ';
        out += quote_windows_argument(arg);
    }
    return out;
}

std::expected<std::string, std::string> batch_command_line(std::string_view script,
                                                           const std::vector<std::string>& args) {
    auto quoted = [](std::string_view part) {
        // Backslashes before the closing quote are doubled, as the C runtime
        // that finally splits the line expects.
        std::size_t trailing = 0;
        while (trailing < part.size() && part[part.size() - 1 - trailing] == '\\') ++trailing;
        return "\"" + std::string(part) + std::string(trailing, '\\') + "\"";
    };
    const auto unsafe = [](std::string_view part) {
        // The explicit length 5 keeps the NUL character in the set, because the literal on its own
        // would end before it.
        return part.find_first_of(std::string_view("\"%\r\n\0", 5)) != std::string_view::npos;
    };
    if (unsafe(script)) return std::unexpected("cannot run the batch script " + std::string(script) +
                                               ": its path holds a quote, a percent sign or a line break");
    // This first quote and the one appended after the loop are the outer pair that /s removes.
    std::string line = "\"" + quoted(script);
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (unsafe(args[i]))
            return std::unexpected("cannot pass argument " + std::to_string(i + 1) + " to the batch script " +
                                   std::string(script) +
                                   ": it holds a quote, a percent sign or a line break, which the command "
                                   "interpreter would change");
        line += ' ';
        line += quoted(args[i]);
    }
    line += '"';
    return line;
}

}  // namespace quill::platform
