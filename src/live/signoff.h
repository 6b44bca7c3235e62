#pragma once
// Signoff: the init_signoff event and the core of `live signoff`.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::live {

// <EVENT type="init_signoff" timestamp="...">Signoff initiated by Self[<br><br>FINAL COMMUNE:<br>...]</EVENT>,
// nothing escaped.
std::string compose_init_signoff_payload(const std::string& timestamp, const std::optional<std::string>& final_commune);

struct SignoffOutcome {
    bool stopped = true;
    bool has_psyche = false;
    // Why the psyche was not told, when its init_signoff event was refused or could
    // be neither sent nor stored, or its perch was not ready (and what became of the
    // final commune then): Self is stopped all the same.
    std::optional<std::string> psyche_not_told;
};

// Tells the psyche (when its perch is ready and `has_psyche`) with one init_signoff
// event and, once it is delivered, moves Self's commune cursor; ends Self's recorded
// listener (only while that process is still a poll of Self's perch; asked to end
// first, so it loses nothing it holds) and soft-stops Self's perch, whether the
// psyche was told or not. A psyche whose perch is there but not ready is not told:
// a non-blank `message` is kept in its spool as a commune (what the wrapper keeps
// of a final commune whose final session did not run), and the outcome says so,
// as it does for words given when the psyche has no perch at all. Only an agent
// with no psyche perch, signing off without words, is not told and loses nothing.
// Fails only for an invalid id, with the live commands' id text; nothing is
// touched then.
std::expected<SignoffOutcome, std::string> signoff_result(const OpenStateDir& open_state, const std::string& self_id,
                                                          bool has_psyche, const std::optional<std::string>& message);

// The HAS_PSYCHE word of `live signoff`: true/yes/1/on, false/no/0/off in any
// letter case; nothing for any other word.
std::optional<bool> parse_has_psyche(std::string_view word);

// Whether a recorded pid may be signalled at all: a positive process id that is
// neither 1 nor the caller's own (whether it still runs this program is checked
// at the kill itself).
bool may_signal_recorded_pid(std::uint32_t pid, std::uint32_t self_pid);

}  // namespace quill::live
