#pragma once
// `reboot [ID]`: restarts an agent's listening side. A live agent (or its psyche
// perch) gets its wrapper revived (`live revive` with its recorded period); a
// Spine is ended and booted again; any other perch has its recorded listener ended
// (only while it is still this program) and its stale presence cleared, and the
// command to listen again is printed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"
#include "common/types.h"

namespace quill::reboot {

// A live agent: its own record says `live`, or its psyche perch has a record.
bool is_live_agent(const std::optional<InfoJson>& own_record, bool psyche_record_exists);

// The command the agent's session runs to listen again.
std::string listen_command(std::string_view id, bool live);

// The calling session's perch, found without writing anything: the self-perch
// whose record holds QUILL_SESSION_ID, else the one whose parent_pid is our
// Claude ancestor.
std::optional<std::string> own_perch_read_only(const StateDir& state);

}  // namespace quill::reboot
