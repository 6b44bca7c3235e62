/*
 * Works out which self-perch belongs to the calling hook's session, and keeps a one-entry session
 * cache that shortens that search. Every lookup goes through list_self_perches, which tests each
 * roost folder with self_perch_record. A cached answer is trusted only after cached_perch runs
 * that same test on the perch it names. find_perch_by_session tries the cache, then a session-id
 * match, then the parent-pid match, and on success writes the cache and, for a parent-pid hit, the
 * record's session id. lookup_perch_by_session follows the same order but writes nothing.
 */
#include "common/hook_output.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/id_validate.h"
#include "common/perch_end.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "platform/diagnostic.h"
#include "platform/process.h"
#include "platform/utf8.h"

namespace quill::hook_output {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The record of a perch folder when that folder is a self-perch.
std::optional<InfoJson> self_perch_record(platform::Disk& disk, const fs::path& folder) {
    // The error_code overload makes a folder that cannot be examined count as not a directory
    // instead of throwing.
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    // Without the ready file the record is never read, so such a folder is skipped at the cost of
    // one existence check.
    if (!disk.exists(StateDir::in_perch(folder, StateDir::PerchFile::Ready))) return std::nullopt;
    auto record = read_info_file(disk, StateDir::in_perch(folder, StateDir::PerchFile::Info));
    if (!record || !is_self_perch_record(*record)) return std::nullopt;
    return record;
}

// The cached answer for `session_id` when it is still right.
std::optional<std::string> cached_perch(const StateDir& state, std::string_view session_id) {
    const auto text = state.disk().read(session_cache_path(state));
    // Invalid UTF-8 or unparsable text means no cache answer; the caller then falls back to the
    // full scan.
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    const auto entry = parse_session_cache(*text);
    // The cached id must pass the agent-id rule before state.perch builds a path from it.
    if (!entry || entry->session_id != session_id || !validate_agent_id(entry->perch_id)) return std::nullopt;
    const auto record = self_perch_record(state.disk(), state.perch(entry->perch_id));
    // The record must still name this perch and this session; a cache left over from another
    // session is ignored here rather than deleted.
    if (!record || record->quill_id != entry->perch_id || record->session_id != session_id) return std::nullopt;
    return entry->perch_id;
}

void remember(const StateDir& state, std::string_view session_id, const std::string& perch_id) {
    // An empty session id is never cached, because cached_perch could only ever match it against
    // an entry that is itself empty.
    if (session_id.empty()) return;
    // Only a shortcut: the next hook finds the perch the longer way.
    if (auto r = state.disk().replace(session_cache_path(state), render_session_cache({std::string(session_id), perch_id}));
        !r)
        platform::say(fmt::format("quill: cannot write the session cache {}", r.error().text()));
}

}  // namespace

bool is_self_perch_record(const InfoJson& record) {
    if (record.state == PerchState::Psyche || record.state == PerchState::Spine || record.state == PerchState::Touch)
        return false;
    return validate_agent_id(record.quill_id).has_value();
}

std::optional<std::vector<SelfPerch>> list_self_perches(const StateDir& state) {
    std::error_code ec;
    fs::directory_iterator it(state.roost(), ec);
    if (ec) return std::nullopt;
    std::vector<SelfPerch> out;
    // A listing error part way through ends the loop and returns the perches found so far, not
    // nothing.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        auto record = self_perch_record(state.disk(), it->path());
        if (!record) continue;
        // The id is copied before the record is moved, since argument evaluation order would
        // otherwise be unspecified.
        std::string id = record->quill_id;
        out.emplace_back(std::move(id), std::move(*record));
    }
    return out;
}

fs::path session_cache_path(const StateDir& state) { return state.session_cache_file(); }

void clear_session_cache(const StateDir& state) { (void)state.disk().remove(session_cache_path(state)); }

std::optional<std::string> find_perch_by_parent_pid(const StateDir& state) {
    const auto perches = list_self_perches(state);
    if (!perches) return std::nullopt;
    const auto parent = platform::get_parent_pid();
    if (!parent) return std::nullopt;
    for (const auto& [id, record] : *perches)
        if (record.parent_pid == parent) return id;
    return std::nullopt;
}

std::optional<std::string> find_perch_by_session(const StateDir& state, std::string_view session_id) {
    if (!session_id.empty())
        if (auto hit = cached_perch(state, session_id)) return hit;
    if (const auto perches = list_self_perches(state)) {
        for (const auto& [id, record] : *perches) {
            // With an empty session id this matches a record whose session id is also empty;
            // remember then writes no cache.
            if (record.session_id == session_id) {
                remember(state, session_id, id);
                return id;
            }
        }
    }
    auto id = find_perch_by_parent_pid(state);
    if (id) {
        // The record is patched before the cache is written, so the entry matches what
        // cached_perch later checks against the record.
        patch_session_id(state, *id, session_id);
        remember(state, session_id, *id);
    }
    return id;
}

std::optional<std::string> lookup_perch_by_session(const StateDir& state, std::string_view session_id) {
    if (!session_id.empty()) {
        if (auto hit = cached_perch(state, session_id)) return hit;
        if (const auto perches = list_self_perches(state))
            for (const auto& [id, record] : *perches)
                if (record.session_id == session_id) return id;
    }
    // The parent-pid fallback still runs for an empty session id, but its answer is neither cached
    // nor written into the record.
    return find_perch_by_parent_pid(state);
}

void patch_session_id(const StateDir& state, std::string_view id, std::string_view session_id) {
    if (!validate_agent_id(id)) return;
    auto [record, named_at] = read_dated_record(state, id);
    if (!record) return;
    forget_handed_on_pid(state, id, *record, named_at);
    record->session_id = std::string(session_id);
    if (auto r = write_perch_record(state, id, *record); !r)
        platform::say(fmt::format("quill: the perch record of {} keeps its old session: cannot write {}", id,
                                  r.error().text()));
}

std::string render_session_cache(const SessionCacheEntry& entry) {
    ordered_json doc = ordered_json::object();
    doc["session_id"] = entry.session_id;
    doc["perch_id"] = entry.perch_id;
    // The output is compact, and invalid UTF-8 in either id is replaced rather than thrown on;
    // cached_perch then rejects an id that no longer matches.
    return doc.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<SessionCacheEntry> parse_session_cache(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    const auto sid = doc.find("session_id");
    const auto pid = doc.find("perch_id");
    // Both keys must be strings; any other keys are ignored.
    if (sid == doc.end() || pid == doc.end() || !sid->is_string() || !pid->is_string()) return std::nullopt;
    return SessionCacheEntry{sid->get<std::string>(), pid->get<std::string>()};
}

}  // namespace quill::hook_output
