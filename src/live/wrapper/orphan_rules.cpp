/*
 * Pure rules for the orphan check: whether Self is alive, judged from its ready flag and perch
 * record with the pid test passed in, and Self's session id read from that record.
 */
#include "live/wrapper/orphan_rules.h"

#include "common/roost.h"

namespace quill::wrapper {

bool self_alive(bool has_ready, const std::optional<InfoJson>& record, const PidAliveFn& alive) {
    if (!has_ready) return false;
    if (!record) return true;
    // A recorded parent_pid outranks pid: a dead parent with a live pid still gives false.
    if (record->parent_pid) return alive(*record->parent_pid);
    if (const auto* pid = std::get_if<std::uint32_t>(&record->pid)) return alive(*pid);
    return true;
}

bool classify_orphan_return(bool still_gone) { return still_gone; }

std::optional<std::string> read_self_session_uuid_from_info(const StateDir& state, const std::string& self_id) {
    const auto record = read_perch_record(state, self_id);
    if (!record || record->session_id.empty()) return std::nullopt;
    return record->session_id;
}

}  // namespace quill::wrapper
