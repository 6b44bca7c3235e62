#pragma once
// The session's shell environment file, named by CLAUDE_ENV_FILE: `export NAME="value"`
// lines that Claude Code applies to every command the session runs. A value is
// written only when it passes `is_safe_export_value`: the host's shell reads the
// file, so a value holding a quote, a backslash, a dollar sign, a backtick or a line
// break could end the string early or run a command.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::hooks {

// The file named by CLAUDE_ENV_FILE when it is set and not empty.
std::optional<std::filesystem::path> env_file_path();

// No '"', '\\', '$', '`', and no control character (line breaks and NUL among
// them: a NUL would cut the line where the shell reads it).
bool is_safe_export_value(std::string_view value);

// A session id is a UUID: anything far longer is no session id of the host's and
// is not exported.
inline constexpr std::size_t kMaxSessionIdExport = 256;

// A safe export value no longer than kMaxSessionIdExport.
bool is_exportable_session_id(std::string_view session_id);

// The running executable's path with every backslash turned into '/'; nothing
// when it cannot be told.
std::optional<std::string> exe_path_text();

// `export QUILL="<exe>"\n` and `export LIVE="<exe> live"\n`.
std::string quill_export_lines(std::string_view exe);

// Appends `text` to the file (created when missing); false when it cannot be
// opened or the write fails.
bool append_to_file(const std::filesystem::path& file, std::string_view text);

// Lines of a text: split at line feeds, a carriage return before a line feed
// dropped, a last line without a line feed kept (an empty text has no lines).
std::vector<std::string> split_env_lines(std::string_view text);

// The value of the last complete `export QUILL="..."` line, or nothing.
std::optional<std::string> parse_quill_from_env_file(std::string_view contents);

// The file's new text after pointing every `export QUILL=` and `export LIVE=` line
// at `new_exe`: the lines joined by line feeds, with one final line feed.
std::string rewrite_quill_exports(std::string_view contents, std::string_view new_exe);

}  // namespace quill::hooks
