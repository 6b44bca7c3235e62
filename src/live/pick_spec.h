#pragma once
// The agent picker's JSON spec for `live pick-spec`: without a name, which of this
// repository's known agents to offer (auto / pick / prompt-new); with a name, what
// is known of it here and in other repositories (resolve). The repository is the
// current folder; its history is .claude/LIVE_AGENT_IDS.json there.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/state_dir.h"

namespace quill::live {

using Spec = nlohmann::ordered_json;

struct HistoryEntry {
    std::string id;
    std::int64_t last_active = 0;  // epoch seconds; 0 when the recorded text is not RFC 3339
    bool operator==(const HistoryEntry&) const = default;
};

struct StarterRole {
    std::string_view role;
    std::string_view description;
};
extern const std::array<StarterRole, 10> STARTER_POOL;

Spec build_spec(const OpenStateDir& open_state, const std::optional<std::string>& resolve);
Spec build_history_spec(const OpenStateDir& open_state);
Spec build_auto_spec(const std::string& id);
// `entries` sorted by by_recency, at least two.
Spec build_pick_spec(const std::vector<HistoryEntry>& entries, std::int64_t now);
Spec build_prompt_new_spec();
// The same with the prefix given (for the current folder's, call the one above).
Spec build_prompt_new_spec_for(const std::optional<std::string>& prefix);
Spec build_resolve_spec(const OpenStateDir& open_state, const std::string& name);

std::optional<std::string> repo_prefix();
// Letters, digits, '_' and '-' kept in order, at most 52; nothing when none remain.
std::optional<std::string> sanitize_repo_prefix(std::string_view folder_name);
std::string starter_name(const std::optional<std::string>& prefix, std::string_view role);
// More recent first; equal times by id, bytewise ascending.
std::strong_ordering by_recency(const HistoryEntry& a, const HistoryEntry& b);

// The final component of a path text, '/' and '\' both separating; trailing
// separators and "." do not count; nothing for a root, a drive ("C:") or "..".
std::optional<std::string> final_component(std::string_view path);

}  // namespace quill::live
