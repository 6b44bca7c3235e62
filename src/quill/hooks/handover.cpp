#include "quill/hooks/handover.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/event_line.h"
#include "common/hook_output.h"
#include "common/roost.h"
#include "common/id_validate.h"
#include "common/spool.h"
#include "common/spool_hint.h"
#include "common/time.h"
#include "platform/output.h"
#include "quill/hooks/hook_input.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;

// Writes all of `text` and flushes; false when any of it could not be written.
bool write_out(std::string_view text) {
    const bool wrote = platform::write_whole(stdout, text);
    return std::fflush(stdout) == 0 && wrote && std::ferror(stdout) == 0;
}

struct Claimed {
    std::optional<Spool> spool;  // kept open to put the rows back
    std::vector<std::int64_t> ids;
    std::vector<HandedMessage> messages;
};

// The pending messages of `id`, claimed for this caller, oldest first. Empty
// (without touching anything) when the perch has no spool or nothing waits.
Claimed claim_pending(const StateDir& state, const std::string& id) {
    Claimed out;
    if (!state.disk().exists(state.perch_file(id, StateDir::PerchFile::Spool))) return out;
    auto spool = Spool::open(state, id);
    if (!spool) return out;
    const auto waiting = spool->pending_count(Waiting::All);
    if (!waiting) return out;
    if (*waiting == 0) {
        // The next hooks of this session can then skip the database.
        (void)spool->note_nothing_waiting();
        return out;
    }
    auto rows = spool->peek_all();
    if (!rows || rows->empty()) return out;
    std::vector<std::int64_t> ids;
    for (const auto& row : *rows) ids.push_back(row.id);
    const auto claimed = spool->mark_delivered(ids);
    if (!claimed) return out;
    for (auto& row : *rows)
        if (std::ranges::find(*claimed, row.id) != claimed->end()) {
            out.ids.push_back(row.id);
            out.messages.push_back({std::move(row.from_id), row.created_at, std::move(row.body)});
        }
    out.spool.emplace(std::move(*spool));
    return out;
}

}  // namespace

std::string compose_messages_block(const std::vector<HandedMessage>& messages) {
    std::string out = "<quill_messages>\n";
    for (const auto& m : messages) {
        out += "<message from=\"";
        out += event_attr_escape(m.from);
        out += "\" timestamp=\"";
        out += format_utc_iso(m.created_at);
        out += "\">";
        out += event_body_escape(m.body);
        out += "</message>\n";
    }
    out += "</quill_messages>";
    return out;
}

std::string compose_pretooluse_reply(std::string_view context) {
    nlohmann::ordered_json reply;
    reply["hookSpecificOutput"]["hookEventName"] = "PreToolUse";
    reply["hookSpecificOutput"]["additionalContext"] = std::string(context);
    return reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void hand_over_messages(const OpenStateDir& open_state, std::string_view hook_input, HandoverForm form) {
    const auto session = input_session_id(hook_input);
    const StateDir state = open_state();
    const auto id = hook_output::lookup_perch_by_session(state, session.value_or(""));
    if (!id) return;
    const fs::path roost = state.roost();
    // The common case, before every tool call: nothing waits, and the hint says so
    // without the cost of opening the spool.
    if (is_valid_perch_id(*id) && spool_hint::nothing_waiting(state.disk(), roost / *id)) return;
    Claimed claimed;
    try {
        claimed = claim_pending(state, *id);
    } catch (const std::exception&) {
        return;  // a broken clock or state folder: nothing was claimed
    }
    if (claimed.messages.empty()) return;
    const std::string block = compose_messages_block(claimed.messages);
    const std::string text =
        form == HandoverForm::PreToolUseJson ? compose_pretooluse_reply(block) + "\n" : block + "\n";
    if (write_out(text)) return;
    // Not shown: each claimed row waits again in its own place (ahead of what came
    // after it, deferred or not as it was), so a later hook or poll hands it out.
    for (const auto row_id : claimed.ids) {
        try {
            (void)claimed.spool->put_back(row_id);
        } catch (const std::exception&) {
        }
    }
}

}  // namespace quill::hooks
