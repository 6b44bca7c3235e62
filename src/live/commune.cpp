/*
 * Sends Self's commune text to its psyche, choosing the route from what the state directory shows.
 * commune_result validates the id and body before the state directory is opened, then delivers
 * directly when the psyche's ready file exists and it is online, spools when only its perch record
 * exists, and refuses otherwise. Only after a delivered or stored message are Self's cursor and
 * the project's usage count moved.
 */
#include "live/commune.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/agent_ids.h"
#include "common/presence.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/stop.h"
#include "common/time.h"
#include "live/commune_cursor.h"
#include "live/text.h"
#include "platform/utf8.h"

namespace quill::live {
namespace fs = std::filesystem;

std::string compose_commune_message(std::string_view timestamp, std::string_view trimmed_text) {
    return fmt::format("COMMUNE ({}): {}", timestamp, trimmed_text);
}

// Keys keep insertion order, so psyche_id always precedes delivered in the text.
std::string render_commune_outcome(const CommuneOutcome& outcome) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["psyche_id"] = outcome.psyche_id;
    doc["delivered"] = outcome.delivered;
    return doc.dump();
}

std::expected<void, std::string> check_commune_body(std::string_view body) {
    const std::string_view text = trim(body);
    if (text.empty()) return std::unexpected(std::string("empty commune body"));
    if (!utf8::is_valid(text)) return std::unexpected(std::string("commune body is not UTF-8 text"));
    return {};
}

std::expected<CommuneOutcome, std::string> commune_result(const OpenStateDir& open_state, const std::string& self_id,
                                                          std::string_view body) {
    // Both checks run before open_state is called, so a refused call opens nothing.
    if (auto valid = check_agent_id(self_id); !valid) return std::unexpected(valid.error());
    if (auto ok = check_commune_body(body); !ok) return std::unexpected(ok.error());
    const std::string_view text = trim(body);

    const std::string psyche_id = self_id + "-psyche";
    // The stamp is taken once; the same text goes to delivery or to the spool.
    const std::string payload = compose_commune_message(format_timestamp(), text);
    const StateDir state = open_state();
    const bool ready = state.disk().exists(state.ready_file(psyche_id));

    CommuneOutcome outcome{psyche_id, false};
    // Both conditions are needed: a ready file whose psyche is not online falls through to the
    // spool branch.
    if (ready && is_target_online(state, psyche_id)) {
        // Delivery falls back to the spool itself; only a message it could neither
        // hand over nor store is a failure.
        send::Delivery delivery;
        try {
            delivery = send::deliver_body_anonymous(state, psyche_id, payload);
        } catch (const Stop& e) {
            delivery = {send::DeliveryOutcome::Failed, e.what()};
        }
        if (delivery.outcome == send::DeliveryOutcome::Failed || delivery.outcome == send::DeliveryOutcome::Refused)
            return std::unexpected("commune not delivered: " + delivery.error);
        outcome.delivered = true;
    } else if (info_file_exists(state, psyche_id)) {
        if (auto stored = spool_message(state, psyche_id, "", payload); !stored)
            return std::unexpected("commune not delivered: " + stored.error().message);
    } else {
        return std::unexpected(fmt::format("NO_PERCH:{} has no perch (start a live session first)", psyche_id));
    }

    bump_last_commune_epoch_now(state, self_id);
    agent_ids::bump_in_project(self_id, agent_ids::BumpKind::Commune);
    return outcome;
}

}  // namespace quill::live
