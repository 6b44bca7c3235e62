#pragma once
// The passive-context block appended to every input the Psyche gets: Self's alarms
// that have not fired yet, for information only.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/alarm_file.h"
#include "common/state_dir.h"

namespace quill::wrapper {

// A message as a double-quoted literal: \" \\ \t \r \n \0 escaped, other
// non-printable characters as \u{hex}.
std::string quote_literal(std::string_view text);

// The OUTSTANDING_PULSES block for the alarm file's entries, or "" when no entry
// lies after `now`.
std::string compose_outstanding_pulses(const std::vector<AlarmEntry>& entries, std::int64_t now,
                                       const std::filesystem::path& alarm_file);

// The block for Self's alarm file in `state` (pulses/<self_id>.json); "" when the
// file is missing, cannot be read (a link at its name is not followed) or holds
// no future alarm.
std::string compose_passive_context(const StateDir& state, const std::string& self_id);

}  // namespace quill::wrapper
