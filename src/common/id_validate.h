#pragma once
// The agent-id rule and the perch-id rule. Every id that comes from outside (a
// command line, a message, a file) passes one of these before it names a path.
#include <expected>
#include <string>
#include <string_view>

namespace quill {

// 1 to 64 bytes, each an ASCII letter, digit, '-' or '_'. The error text is the
// rejected id itself, unchanged; callers add their own prefix.
std::expected<void, std::string> validate_agent_id(std::string_view id);

// Non-empty and only the agent-id characters, any length: the test that delivery
// and the spool apply to a target (a psyche perch "<agent id>-psyche" may be longer
// than 64 characters).
bool has_perch_id_chars(std::string_view id);

// A perch id proper: an agent id, or an agent id followed by "-psyche".
bool is_valid_perch_id(std::string_view id);

// The shape of a Claude session id: 8-4-4-4-12 hexadecimal digits joined by '-'.
// A session id reaches file names and child arguments only after this test.
bool is_uuid_shape(std::string_view text);

}  // namespace quill
