#pragma once
// The little state a psyche wrapper hands to its successor when a newer version
// takes over: `roost/<psyche id>/wrapper-state.json`, written just before the
// successor starts and deleted as soon as the successor has read it.
//
// Text (exact, no final newline):
//   {
//     "session_uuid": "<uuid>",
//     "gen": <n>,
//     "last_fresh_launch_epoch": <seconds>
//   }
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::wrapper_state {

struct WrapperHandoffState {
    std::string session_uuid;
    std::uint32_t gen = 0;
    std::uint64_t last_fresh_launch_epoch = 0;

    bool operator==(const WrapperHandoffState&) const = default;
};

// The file's place in a psyche perch's folder; `psyche_id` must already have
// passed the agent-id rule.
std::filesystem::path state_path(const StateDir& dir, std::string_view psyche_id);

// The exact pretty text above.
std::string to_json(const WrapperHandoffState& state);

// Strict reading: one JSON object; keys matched exactly and in any order; unknown
// keys skipped; each of the three present exactly once; `session_uuid` a string,
// `gen` an integer in 0..2^32-1, `last_fresh_launch_epoch` an integer in
// 0..2^64-1. Anything else reads as nothing.
std::optional<WrapperHandoffState> from_json(std::string_view text);

// The file's one writer. Replace by rename through a temporary file whose name is
// unique to this writer ("wrapper-state.json.tmp.<pid>.<n>"); a failed write leaves
// no temporary file and the target unchanged. Creates no folder. The error is the
// system's message.
std::expected<void, std::string> write_atomic(const StateDir& dir, std::string_view psyche_id,
                                              const WrapperHandoffState& state);

// The file's one reader. Reads the file once: nothing (and the file left alone)
// when it cannot be read as UTF-8 text (a link at the name is never followed);
// otherwise the file is deleted whether or not it parsed, and the record is
// returned when it did. So a state is used at most once.
std::optional<WrapperHandoffState> load_and_delete(const StateDir& dir, std::string_view psyche_id);

}  // namespace quill::wrapper_state
