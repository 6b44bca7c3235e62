/*
 * Reads the prior session id from the perch found by the parent process, checks its shape while
 * building the request body, and sends that body from the agent to its psyche perch. Any exception
 * from delivery is swallowed, so the start hook carries on.
 */
#include "quill/hooks/fire_echo.h"

#include <cstdio>
#include <exception>

#include "common/control_messages.h"
#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/types.h"
#include "quill/hooks/hook_input.h"
#include "platform/diagnostic.h"

namespace quill::hooks {
namespace {


}  // namespace

bool is_claude_uuid_shape(std::string_view text) { return is_uuid_shape(text); }

std::optional<std::string> build_fire_echo_commune_body(std::string_view prior_uuid, std::string_view source_token) {
    if (!is_claude_uuid_shape(prior_uuid)) return std::nullopt;
    std::string body(FIRE_ECHO_COMMUNE_NOW_PREFIX);
    body.append(prior_uuid).append(" forward_to_self=true source=").append(source_token);
    return body;
}

std::optional<std::string> prior_session_id_of_parent_perch(const StateDir& state) {
    const auto id = hook_output::find_perch_by_parent_pid(state);
    if (!id) return std::nullopt;
    const auto record = read_perch_record(state, *id);
    // An empty session id gives nothing here, so no request is ever built from it.
    if (!record || record->session_id.empty()) return std::nullopt;
    return record->session_id;
}

void dispatch_fire_echo_commune(const StateDir& state, std::string_view self_id, std::string_view prior_uuid, std::string_view source_token) {
    const auto body = build_fire_echo_commune_body(prior_uuid, source_token);
    // The shape check lives in the body builder, so a malformed id is never delivered.
    if (!body) {
        platform::say("[FIRE-EC] malformed prior_session, skipping");
        return;
    }
    // For a self id "ash" the request goes to "ash-psyche", with "ash" as the sender.
    const std::string target = std::string(self_id) + "-psyche";
    try {
        (void)send::deliver_body(state, target, self_id, *body);
    } catch (...) {
        // The request is best effort: the session start goes on whatever happened.
    }
}

}  // namespace quill::hooks
