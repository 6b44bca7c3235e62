#pragma once
// `new-alarm <SELF_ID> <TIME_SPEC> [--message-file FILE] [MESSAGE...]`: turns a
// time spec and a message into one alarm in the agent's alarm file.
//
// Time specs: "+Nm", "+Nh", "+NhMm" (from now; N and M are signed 64-bit
// decimals, minutes not limited to 59), an RFC 3339 date-time with "Z" or an
// offset, or a local wall-clock "YYYY-MM-DDTHH:MM:SS".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_dir.h"

namespace quill::new_alarm {

// The epoch at which the alarm falls due. Reads now_epoch_secs() before looking at the
// spec; a spec beginning with "+" is relative, anything else absolute. The spec
// is not trimmed.
std::expected<std::int64_t, std::string> parse_time_spec(std::string_view spec);
// The same against a given present second (the clock read by the caller).
std::expected<std::int64_t, std::string> parse_time_spec_at(std::string_view spec, std::int64_t now);

// Seconds that a relative spec adds to the present; `rest` is the spec without
// its leading "+". Error texts:
//   "invalid hours in '<rest>'", "invalid minutes in '<rest>'",
//   "unrecognized time spec '<rest>': expected +Nm, +Nh, or +NhMm" (an "h" with
//   an unusable tail), "unrecognized time spec '+<rest>': expected +Nm, +Nh, or
//   +NhMm" (neither "h" nor a final "m"), and
//   "time spec '+<rest>' is out of range" when the seconds leave 64 signed bits.
std::expected<std::int64_t, std::string> parse_relative(std::string_view rest);

// The epoch of an absolute spec: RFC 3339 with "Z" or an offset (any zone), else
// the local "%Y-%m-%dT%H:%M:%S" read in the local zone. Error texts:
//   "ambiguous local datetime '<spec>'" (a local time that occurs twice or never),
//   "unrecognized time spec '<spec>': expected ISO-8601 (2026-03-29T15:30:00) or
//   relative (+30m, +2h, +1h30m)".
std::expected<std::int64_t, std::string> parse_absolute(std::string_view spec);

// The bytes of standard input to its end, or the read error's text.
using StdinReader = std::function<std::expected<std::string, std::string>()>;
// Reads the process's real standard input.
std::expected<std::string, std::string> read_real_stdin();

// The alarm body. The words joined by single blanks win when they hold anything
// but white space (kept unchanged); else the message file; else standard input.
// From the file or standard input every trailing line feed and carriage return
// is removed, nothing else. The file is never read when words win, and standard
// input is never read when a file is given. Error texts begin with
// "NEW-ALARM-INVALID: ". The body returned is always valid UTF-8.
std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file,
                                                     const StdinReader& read_stdin);

// True when the text looks like a slash command or POSIX path that a Git Bash
// (MSYS) shell rewrote into a Windows path, or a POSIX path it would rewrite.
bool is_msys_mangled(std::string_view text);

// The command. Order: the id is checked before anything touches the file system,
// then the body, then the time (so a relative time counts from after a slow
// standard input). The alarm file is left untouched when it exists but is not a
// readable JSON array. Prints one line on standard output on success and one
// line on standard error on failure; returns the exit code (0 or 1).
// `open_state` is called once the input has passed, for the state directory
// whose alarm file the command changes.
int run(std::string_view self_id, std::string_view time_spec, const std::optional<std::filesystem::path>& message_file,
        const std::vector<std::string>& message, const StdinReader& read_stdin, const OpenStateDir& open_state);

}  // namespace quill::new_alarm
