/*
 * Locates the host's environment file through CLAUDE_ENV_FILE and writes, reads back and rewrites
 * its QUILL and LIVE export lines, which point at this program's own executable. Values are placed
 * inside double quotes, so the checks here decide which text may go there; append_to_file adds
 * lines, while parse_quill_from_env_file and rewrite_quill_exports both walk the file through
 * split_env_lines.
 */
#include "quill/hooks/env_file.h"

#include <cstdio>
#include <system_error>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/process.h"

namespace quill::hooks {

std::optional<std::filesystem::path> env_file_path() {
    auto value = platform::get_env_nonempty("CLAUDE_ENV_FILE");
    if (!value) return std::nullopt;
    return platform::path_from_utf8(*value);
}

// Refuses control bytes, DEL and the four characters a shell still acts on inside double quotes,
// so the value can neither close the quote nor expand; an empty value passes.
bool is_safe_export_value(std::string_view value) {
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\' || c == '$' || c == '`') return false;
    }
    return true;
}

bool is_exportable_session_id(std::string_view session_id) {
    return session_id.size() <= kMaxSessionIdExport && is_safe_export_value(session_id);
}

std::optional<std::string> exe_path_text() {
    std::string text;
    try {
        text = platform::own_executable().string();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (text.empty()) return std::nullopt;
    // Backslashes become forward slashes, e.g. C:\a\q.exe turns into C:/a/q.exe, so no backslash
    // lands inside the quoted export.
    for (char& c : text)
        if (c == '\\') c = '/';
    return text;
}

std::string quill_export_lines(std::string_view exe) {
    std::string out;
    out.append("export QUILL=\"").append(exe).append("\"\n");
    out.append("export LIVE=\"").append(exe).append(" live\"\n");
    return out;
}

bool append_to_file(const std::filesystem::path& file, std::string_view text) {
    std::FILE* f = platform::open_file(file, "ab");
    if (f == nullptr) return false;
    // Success needs every byte written and a clean close; fclose flushes, so a buffered write
    // error only shows up there.
    const bool wrote = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    return wrote && closed;
}

std::vector<std::string> split_env_lines(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A carriage return is dropped only before a newline: "a\r\nb" gives "a" and "b", and a
        // trailing newline adds no empty entry.
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return lines;
}

std::optional<std::string> parse_quill_from_env_file(std::string_view contents) {
    static constexpr std::string_view prefix = "export QUILL=\"";
    std::optional<std::string> result;
    // The last well-formed line wins; one lacking its closing quote is skipped.
    for (const auto& line : split_env_lines(contents)) {
        if (!line.starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(line).substr(prefix.size());
        const auto quote = rest.find('"');
        if (quote != std::string_view::npos) result = std::string(rest.substr(0, quote));
    }
    return result;
}

std::string rewrite_quill_exports(std::string_view contents, std::string_view new_exe) {
    std::string out;
    for (const auto& line : split_env_lines(contents)) {
        // Any QUILL or LIVE export is replaced whatever its quoting; every line comes back ending
        // in a newline.
        if (line.starts_with("export QUILL="))
            out.append("export QUILL=\"").append(new_exe).append("\"");
        else if (line.starts_with("export LIVE="))
            out.append("export LIVE=\"").append(new_exe).append(" live\"");
        else
            out.append(line);
        out += '\n';
    }
    // Empty contents yield a single newline rather than an empty string.
    if (out.empty()) out.push_back('\n');
    return out;
}

}  // namespace quill::hooks
