#pragma once
// The commands that manage perches rather than messages: setup, list, whoami, stop.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill {

// Brings a perch up without listening: its folder, a record whose pid reads
// "BUSY" (nobody listens yet, but the perch counts as online) and its `ready`
// file. No registry row: nothing answers on TCP until a poll binds. A record of
// a live listening process is left as it is. The state directory is opened
// only once `id` has passed, so a bad id creates nothing.
std::expected<void, std::string> setup_perch(const OpenStateDir& open_state, std::string_view id,
                                             std::string_view mode);

// What stopping a perch came to.
struct StopResult {
    // Some trace of the perch was there (a record, readable or not, a registry
    // row or a presence file); false means there is no such perch.
    bool found = false;
    // Why it was stopped from less than its record, and what could not be read;
    // empty when the record was read.
    std::string note;
};

// Ends the perch's recorded process (only its own poll; asked to end first, so it
// keeps what it holds), leaves no registry row or record naming it, and
// soft-stops the perch. A perch whose record cannot be read is still stopped,
// from what can be known: its registry row names the listening process, its
// presence files show it is up. `id` must already have passed the perch-id check.
StopResult stop_perch(const StateDir& state, std::string_view id);

// The note of a stop made without a readable record: `record_exists` tells an
// unreadable record from a missing one, `listener` is the pid its registry row
// names, `registry_error` why the registry could not be read (empty when it was).
std::string partial_stop_note(std::string_view id, const std::string& record_path, bool record_exists,
                              std::optional<std::uint32_t> listener, const std::string& registry_error);

}  // namespace quill
