#pragma once
// What a starting or resumed Claude Code session is told about its own perches:
// one notice per perch that belongs to the Claude Code process the hook runs
// under; for a live agent also its psyche context and, when its listener has
// ended, how to listen again. After /clear or /compact the session start prints
// the shorter re-orientation block for its one perch instead.
//
// Every command line taught here puts "--" before the positionals when the id
// begins with '-', so an agent that copies it never has its id read as an option.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/presence.h"
#include "common/state_dir.h"
#include "common/types.h"

namespace quill::hooks {

std::string active_perch_notice(std::string_view id, bool live);
// The payload with its trailing (Unicode) white space removed, inside <psyche-context>.
std::string psyche_context_block(std::string_view id, std::string_view payload);
std::string orphan_warning(std::string_view id);
// Tagged `veyloom-reorientation`: who the agent is, how to listen and message
// again; a live perch's block also names its psyche and `$LIVE commune`.
std::string reorientation_block(std::string_view id, bool live);

// Whether a roost entry is shown to the session: a valid, non-worker id; a record
// of a kind a session owns; online by the rule every listing shows
// (`shared_presence`: `ready`, and a poll of this program for it running, this
// program's listener or the recorded session still running); and the session's
// own (no Claude parent known, no parent recorded, or the same).
bool shown_to_session(std::string_view folder_name, bool has_ready, bool polled, const InfoJson& record,
                      const PidAlive& own_alive, const PidAlive& any_alive, std::optional<std::uint32_t> own_parent);

// True when the perch's record holds a numeric pid of a running copy of this program.
bool perch_owner_alive(const StateDir& state, std::string_view id);

// Prints every block for every perch of this session on standard output.
void inject_active_perch_context(const StateDir& state);

// The session-resume path: the blocks above (the hook input is not needed).
void run_with_input(const OpenStateDir& open_state, std::string_view input);

// Prints the re-orientation block for one perch.
void inject_reorientation(std::string_view id, bool live);

}  // namespace quill::hooks
