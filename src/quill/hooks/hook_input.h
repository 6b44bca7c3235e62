#pragma once
// What Claude Code hands a hook on standard input: one JSON object. Each reader
// knows only its own keys and skips every other key whatever its value, so a
// malformed key that one step does not need never disturbs another step.
//
// A reader fails when the text is not a single JSON object (white space around it
// is allowed), when one of its own keys holds anything but a string or null, or a
// string with an escaped UTF-16 surrogate that has no partner, or when one of its
// own keys occurs twice (a duplicate would otherwise be read as whichever came
// last). Null counts as absent. Such a lone surrogate anywhere else is no failure
// (strict JSON parsers refuse the whole text for it).
#include <optional>
#include <string>
#include <string_view>

namespace quill::hooks {

// All of standard input; what was read so far when reading fails, and the empty
// text when the bytes are not UTF-8.
std::string read_hook_stdin();

struct SessionInput {
    std::optional<std::string> session_id;  // an empty id counts as absent
};

struct SourceInput {
    std::optional<std::string> source;
    std::optional<std::string> agent_type;  // present (even empty): the session runs as an agent
};

struct EndInput {
    std::optional<std::string> reason;  // why a session ends (SessionEnd)
};

std::optional<SessionInput> parse_session_input(std::string_view text);
std::optional<SourceInput> parse_source_input(std::string_view text);
std::optional<EndInput> parse_end_input(std::string_view text);

// The non-empty session id of a hook input, when the input reads; nothing otherwise.
std::optional<std::string> input_session_id(std::string_view text);

}  // namespace quill::hooks
