#pragma once
// The commands that manage perches rather than messages: setup, list, whoami, stop.
#include <expected>
#include <string>
#include <string_view>

namespace quill {

// Brings a perch up without listening: its folder, a record whose pid reads
// "BUSY" (nobody listens yet, but the perch counts as online) and its `ready`
// file. No registry row: nothing answers on TCP until a poll binds. A record of
// a live listening process is left as it is.
std::expected<void, std::string> setup_perch(std::string_view id, std::string_view mode);

// Kills the perch's recorded process (guarded), removes its registry row and
// soft-stops it. Returns false when the perch has no record.
bool stop_perch(std::string_view id);

}  // namespace quill
