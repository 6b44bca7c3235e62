/*
 * The hook reads the session id from its input and the parent process id, then lets
 * pick_live_perch choose among the listed Self perches. It touches the psyche's .more-done only
 * after write_more_done_sentinel re-reads the chosen perch's record and finds the psyche ready.
 * Nothing is written when no perch is chosen.
 */
#include "quill/hooks/idle.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "platform/diagnostic.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/process.h"
#include "quill/hooks/hook_input.h"

namespace quill::hooks {

void write_more_done_sentinel(const OpenStateDir& open_state, std::string_view self_id) {
    if (platform::get_env_nonempty("QUILL_ECHO_COMMUNE")) return;
    if (!validate_agent_id(self_id)) return;
    const StateDir state = open_state();
    const auto record = read_perch_record(state, self_id);
    // The record is read afresh, so a perch that is no longer live when it is read here is not
    // armed.
    if (!record || record->state != PerchState::Live || record->session_id.empty()) return;
    const std::string psyche = std::string(self_id) + "-psyche";
    if (!state.disk().exists(state.ready_file(psyche))) return;
    if (auto r = state.disk().touch(state.perch_file(psyche, StateDir::PerchFile::MoreDone)); !r)
        platform::say(fmt::format("quill: the psyche of {} is not told of the idle turn: cannot write {}", self_id,
                                  r.error().text()));
}

std::optional<std::string> pick_live_perch(const std::vector<hook_output::SelfPerch>& perches,
                                           std::string_view session_id, std::optional<std::uint32_t> parent) {
    const auto first_live = [&](auto&& belongs) -> std::optional<std::string> {
        for (const auto& [id, record] : perches)
            if (belongs(record) && record.state == PerchState::Live) return id;
        return std::nullopt;
    };
    // An empty session id matches no record, so records without an id never claim the session.
    const auto by_session = [&](const InfoJson& r) { return !session_id.empty() && r.session_id == session_id; };
    // Matching by session decides even when none of those perches is live. A session recorded only
    // on a non-live listener perch gets nothing, and its parent process is not tried.
    if (std::ranges::any_of(perches, [&](const auto& p) { return by_session(p.second); })) return first_live(by_session);
    if (!parent) return std::nullopt;
    return first_live([&](const InfoJson& r) { return r.parent_pid == parent; });
}

void run_idle_hook(const OpenStateDir& open_state, std::string_view hook_input) {
    const auto session = input_session_id(hook_input);
    const StateDir state = open_state();
    const auto perches = hook_output::list_self_perches(state);
    if (!perches) return;
    if (const auto id = pick_live_perch(*perches, session.value_or(""), platform::get_parent_pid()))
        write_more_done_sentinel(open_state, *id);
}

}  // namespace quill::hooks
