/*
 * Picks the agent a live command acts on. A given id is checked and returned unchanged. Otherwise
 * the calling session's own perch is looked up, by session id first and then by parent process.
 */
#include "live/self_id.h"

#include "common/hook_output.h"
#include "live/text.h"
#include "platform/env.h"

namespace quill::live {

std::optional<std::string> find_own_perch_read_only(const StateDir& state) {
    // An unset or empty QUILL_SESSION_ID, or no readable perch list, falls through to the
    // parent-pid lookup.
    if (const auto session = platform::get_env_nonempty("QUILL_SESSION_ID"))
        if (const auto perches = hook_output::list_self_perches(state))
            for (const auto& [id, record] : *perches)
                if (record.session_id == *session) return id;
    return hook_output::find_perch_by_parent_pid(state);
}

std::expected<std::string, std::string> resolve_self_id(const OpenStateDir& open_state,
                                                        const std::optional<std::string>& given) {
    if (given) {
        if (auto valid = check_agent_id(*given); !valid) return std::unexpected(valid.error());
        return *given;
    }
    if (auto own = find_own_perch_read_only(open_state())) return std::move(*own);
    return std::unexpected(std::string("no live agent for this session (pass SELF_ID)"));
}

}  // namespace quill::live
