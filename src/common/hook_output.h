#pragma once
// Finding the perch of the Claude Code session that runs a hook, by the session
// process recorded in `parent_pid` or by the session id in the record, and
// refreshing a record's session id.
//
// A self-perch is a roost folder holding `ready` and a readable record whose
// state is not psyche, spine or touch (those are served by background processes)
// and whose `quill_id` passes the agent-id rule: a planted record naming a path
// instead of an id is never returned, so no lookup can steer a write out of the roost.
//
// Session cache `roost/.session-cache`: compact JSON {"session_id":..,"perch_id":..}
// written by find_perch_by_session when it resolves a non-empty session id. A
// cached answer is used only when the perch it names still is a self-perch whose
// record carries that session id; anything else is ignored, so the lookups answer
// the same without the file (as after clear_session_cache).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/state_dir.h"
#include "common/types.h"

namespace quill::hook_output {

using SelfPerch = std::pair<std::string, InfoJson>;  // (record's quill_id, record)

// Whether a record belongs to a perch a Claude Code session can own.
bool is_self_perch_record(const InfoJson& record);

// Each reads the roost of the state directory it is handed.

// Self-perches in listing order (possibly none); nothing when the roost cannot be listed.
std::optional<std::vector<SelfPerch>> list_self_perches(const StateDir& state);

// roost/.session-cache (the roost folder is created when missing).
std::filesystem::path session_cache_path(const StateDir& state);

// Removes the session cache; every failure, a missing file included, is ignored.
void clear_session_cache(const StateDir& state);

// The first self-perch whose `parent_pid` is the calling process's Claude ancestor.
std::optional<std::string> find_perch_by_parent_pid(const StateDir& state);

// The self-perch of a session: the cache, else the first self-perch recording this
// session id, else the parent-process lookup, whose perch then gets this session id
// written into its record.
std::optional<std::string> find_perch_by_session(const StateDir& state, std::string_view session_id);

// As find_perch_by_session, but writes nothing (no cache entry, no record patch):
// for the hooks that run at every tool call, and for lookups that must not move
// a record's session id. An empty session id matches no record.
std::optional<std::string> lookup_perch_by_session(const StateDir& state, std::string_view session_id);

// Rewrites roost/<id>/info.json with the given session id, keeping every other
// field, by replace-by-rename. Does nothing when the id fails the agent-id rule or
// the record cannot be read. Reports nothing.
void patch_session_id(const StateDir& state, std::string_view id, std::string_view session_id);

// --- Session cache text, kept pure for testing ---------------------------------
struct SessionCacheEntry {
    std::string session_id;
    std::string perch_id;
    bool operator==(const SessionCacheEntry&) const = default;
};
std::string render_session_cache(const SessionCacheEntry& entry);
std::optional<SessionCacheEntry> parse_session_cache(std::string_view text);

}  // namespace quill::hook_output
