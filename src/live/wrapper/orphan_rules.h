#pragma once
// Whether Self is still there: the decisions of the orphan check, on what was read
// from Self's perch.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/state_dir.h"
#include "common/types.h"

namespace quill::wrapper {

using PidAliveFn = std::function<bool(std::uint32_t)>;

// Self is alive when `ready` exists and: its parent_pid is alive when recorded;
// else its numeric pid is alive; else (no record, text pid) it counts as alive.
bool self_alive(bool has_ready, const std::optional<InfoJson>& record, const PidAliveFn& alive);

bool classify_orphan_return(bool still_gone);

// Self's non-empty session_id from its perch record; nothing otherwise.
std::optional<std::string> read_self_session_uuid_from_info(const StateDir& state, const std::string& self_id);

}  // namespace quill::wrapper
