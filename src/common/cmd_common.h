#pragma once
// What the user-facing messaging commands share: one-line failures, message
// bodies from standard input, the id checks, and the calling session's own perch.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::cmd {

// Writes "quill: <message>" on standard error and returns exit code 1.
int fail(std::string_view message);

// A body as typed or piped: one trailing line end ("\n" or "\r\n") is removed;
// an empty body is an error.
std::expected<std::string, std::string> normalize_body(std::string raw);
// normalize_body of all of standard input.
std::expected<std::string, std::string> read_body_from_stdin();

// "invalid <what> '<id>'" unless `id` is a perch id (an agent id, or one followed by "-psyche").
std::expected<void, std::string> check_perch_id(std::string_view what, std::string_view id);

// The perch of the calling Claude Code session: by QUILL_SESSION_ID, then by
// the nearest Claude ancestor process recorded as a perch's parent.
std::optional<std::string> own_perch(const StateDir& state);

// The session id a new record carries when none is given: QUILL_SESSION_ID, else
// the one the perch's existing record holds, else a made-up unique stamp.
std::string session_id_for(const StateDir& state, std::string_view perch_id);

}  // namespace quill::cmd
