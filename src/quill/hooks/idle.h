#pragma once
// The idle hook (Notification, idle_prompt): for a live agent's own session it
// arms the psyche's echo-commune cadence by writing the empty sentinel `.more-done`
// into the psyche perch's folder. Writes nothing on either output stream.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/hook_output.h"
#include "common/state_dir.h"

namespace quill::hooks {

// Writes <self_id>-psyche/.more-done when the session is not an echo-commune run's
// own (QUILL_ECHO_COMMUNE unset or empty), the Self record is `live` with a
// session id, and the psyche perch is ready. An existing sentinel is truncated in
// place, keeping its creation time. Every failure is silent.
void write_more_done_sentinel(const OpenStateDir& open_state, std::string_view self_id);

// The Self perch of the idle session: of the session's perches (those recording
// its id, else, when none does, those of its Claude process `parent`), the first
// that is live. A session may own a listener perch listed before its live one.
std::optional<std::string> pick_live_perch(const std::vector<hook_output::SelfPerch>& perches,
                                           std::string_view session_id, std::optional<std::uint32_t> parent);

// The hook: finds the session's live perch from the hook input, without writing,
// and arms it.
void run_idle_hook(const OpenStateDir& open_state, std::string_view hook_input);

}  // namespace quill::hooks
