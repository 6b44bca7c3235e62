#pragma once
// Self's commune cursor: the time of its last commune, kept in its perch folder,
// from which the next echo commune excerpts Self's transcript; and the names of
// the excerpt files an echo commune writes into the psyche folder.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/state_dir.h"

namespace quill::live {

// roost/<id>/.last-commune-epoch; `id` must already have passed the agent-id rule.
std::filesystem::path last_commune_epoch_path(const StateDir& state, std::string_view id);
// psyches/tracked/echo-input-<epoch>.jsonl (creates the psyche folder).
std::filesystem::path echo_input_path(const StateDir& state, std::uint64_t epoch);
// Replaces the cursor with `epoch` in decimal. A failure is said on standard
// error and goes no further: the next echo commune then excerpts more, never
// less. A perch folder that is gone is left gone, without a word.
void write_last_commune_epoch(const StateDir& state, std::string_view id, std::uint64_t epoch);
// The cursor set to now.
void bump_last_commune_epoch_now(const StateDir& state, std::string_view id);

}  // namespace quill::live
