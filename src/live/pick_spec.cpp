/*
 * Builds the JSON spec that decides which agent to launch. Without a name, build_history_spec
 * reads this project's agent list, drops the agents that are online and sorts the rest newest
 * first. No agents gives a "prompt-new" spec of starter names prefixed by the sanitized current
 * folder name, one gives "auto", and more give "pick". With a name, build_resolve_spec reports
 * whether it is in this repo's history, whether a perch with that quill_id is online, and the
 * other folders it was used in.
 */
#include "live/pick_spec.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/presence.h"
#include "common/roost.h"
#include "common/time.h"
#include "live/text.h"
#include "platform/utf8.h"
#include "platform/path_text.h"

namespace quill::live {
namespace fs = std::filesystem;

// Order matters here: only the first three roles (bug-handler, executor, planner) become clickable
// options, and all ten are listed in the body text.
const std::array<StarterRole, 10> STARTER_POOL = {{
    {"bug-handler", "starter: bug investigation specialist"},
    {"executor", "starter: task execution"},
    {"planner", "starter: planning and design"},
    {"reviewer", "starter: code review"},
    {"architect", "starter: system architecture"},
    {"debugger", "starter: debugging deep-dives"},
    {"scout", "starter: codebase exploration"},
    {"mapper", "starter: dependency/structure mapping"},
    {"tester", "starter: test authoring"},
    {"runner", "starter: build/CI runs"},
}};

namespace {

std::string list_line(std::string_view name, std::string_view text) {
    return "- " + std::string(name) + " — " + std::string(text);
}

Spec option(std::string_view label, std::string_view description) {
    Spec o = Spec::object();
    o["label"] = label;
    o["description"] = description;
    return o;
}

std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// An id from a project file names a perch only when it passes the agent-id rule;
// any other id counts as offline and never reaches a path (nor opens the state
// directory).
bool agent_online(const OpenStateDir& open_state, const std::string& id) {
    // The && short-circuits, so an invalid id never causes open_state to be called.
    return validate_agent_id(id) && is_perch_online(open_state(), id);
}

// When canonicalizing fails, for example for a missing folder, the path is compared as given.
fs::path canonical_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
}

}  // namespace

// Splits on both '/' and '\\' and drops trailing empty and "." parts before taking the last one.
// For example, "/home/u/repo/" gives "repo", "C:/x/" gives "x", and "a/.." gives nothing. "/" and
// a bare drive such as "C:\\" also give nothing.
std::optional<std::string> final_component(std::string_view path) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/' || path[i] == '\\') {
            parts.push_back(path.substr(start, i - start));
            start = i + 1;
        }
    }
    while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
    if (parts.empty()) return std::nullopt;
    const std::string_view last = parts.back();
    if (last == "..") return std::nullopt;
    const bool drive = last.size() == 2 && last[1] == ':' &&
                       ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
    if (drive && parts.size() == 1) return std::nullopt;
    return std::string(last);
}

// Keeps only ASCII letters, digits, '_' and '-'; for example "my repo.v2" becomes "myrepov2". The
// cut at 52 gives 52 + 1 + 11 ("bug-handler") = 64, so every starter name stays within the 64
// characters the prompt text states.
std::optional<std::string> sanitize_repo_prefix(std::string_view folder_name) {
    std::string out;
    for (char c : folder_name) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-';
        if (keep) out += c;
    }
    if (out.empty()) return std::nullopt;
    if (out.size() > 52) out.resize(52);
    return out;
}

// A folder name that cannot be found or is not UTF-8 gives nothing, so the starter names go
// without a prefix.
std::optional<std::string> repo_prefix() {
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec) return std::nullopt;
    const auto last = final_component(here.string());
    if (!last || !utf8::is_valid(*last)) return std::nullopt;
    return sanitize_repo_prefix(*last);
}

std::string starter_name(const std::optional<std::string>& prefix, std::string_view role) {
    return prefix ? *prefix + "-" + std::string(role) : std::string(role);
}

// Newer last_active comes first, and ties go by id ascending. For example, (a,100), (b,200),
// (c,200) sorts to b, c, a.
std::strong_ordering by_recency(const HistoryEntry& a, const HistoryEntry& b) {
    if (a.last_active != b.last_active) return b.last_active <=> a.last_active;
    return a.id <=> b.id;
}

Spec build_auto_spec(const std::string& id) {
    Spec s = Spec::object();
    s["kind"] = "auto";
    s["id"] = id;
    return s;
}

// Every entry gets a relative age line in body_addendum, but only the three most recent become
// options.
Spec build_pick_spec(const std::vector<HistoryEntry>& entries, std::int64_t now) {
    Spec options = Spec::array();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string age = relative_time(entries[i].last_active, now);
        if (i < 3) options.push_back(option(entries[i].id, age));
        lines.push_back(list_line(entries[i].id, age));
    }
    Spec s = Spec::object();
    s["kind"] = "pick";
    s["header"] = "Agent";
    s["question"] = "Which agent to launch?";
    s["options"] = std::move(options);
    s["body_addendum"] =
        "All known agents in this repo:\n" + join_lines(lines) + "\n\n(Or type a different name as 'Other'.)";
    return s;
}

Spec build_prompt_new_spec_for(const std::optional<std::string>& prefix) {
    Spec options = Spec::array();
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < STARTER_POOL.size(); ++i) {
        const std::string name = starter_name(prefix, STARTER_POOL[i].role);
        if (i < 3) options.push_back(option(name, STARTER_POOL[i].description));
        lines.push_back(list_line(name, STARTER_POOL[i].description));
    }
    Spec s = Spec::object();
    s["kind"] = "prompt-new";
    s["header"] = "Agent";
    s["question"] = "No agents in this repo's history yet. Pick a starter or type your own.";
    s["options"] = std::move(options);
    s["body_addendum"] =
        "No agents in this repo's history yet. Pick a starter or type your own short single-word ID.\n\n"
        "Full starter pool:\n" +
        join_lines(lines) + "\n\n(Or type any other ID — must match [A-Za-z0-9_-]{1,64}.)";
    return s;
}

Spec build_prompt_new_spec() { return build_prompt_new_spec_for(repo_prefix()); }

Spec build_history_spec(const OpenStateDir& open_state) {
    const auto list = agent_ids::read_in_project();
    const auto now = static_cast<std::int64_t>(now_epoch_or_zero());
    std::vector<HistoryEntry> entries;
    for (const auto& entry : list.ids)
        if (!agent_online(open_state, entry.id)) entries.push_back({entry.id, agent_ids::iso_to_epoch(entry.last_active)});
    std::ranges::sort(entries, [](const auto& a, const auto& b) { return by_recency(a, b) < 0; });
    if (entries.empty()) return build_prompt_new_spec();
    if (entries.size() == 1) return build_auto_spec(entries.front().id);
    return build_pick_spec(entries, now);
}

Spec build_resolve_spec(const OpenStateDir& open_state, const std::string& name) {
    Spec s = Spec::object();
    s["kind"] = "resolve";
    s["name"] = name;
    // An invalid name gets a spec with an error field and empty answers, not a failure. The state
    // directory is never opened for it.
    if (auto valid = check_agent_id(name); !valid) {
        s["error"] = "invalid id: " + valid.error();
        s["in_this_repo_history"] = false;
        s["live"] = false;
        s["other_repos"] = Spec::array();
        return s;
    }
    const auto list = agent_ids::read_in_project();
    const bool in_history = std::ranges::any_of(list.ids, [&](const auto& e) { return e.id == name; });

    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // When the current folder is unknown, here is an empty path, so recorded folders count as
    // other repos.
    const fs::path here = ec ? fs::path() : canonical_or_same(cwd);

    bool live = false;
    std::vector<std::string> other_repos;
    const auto add_other = [&](const std::string& repo) {
        if (std::ranges::find(other_repos, repo) == other_repos.end()) other_repos.push_back(repo);
    };
    const StateDir state = open_state();
    for (const auto& [perch_id, record] : enumerate_perches(state)) {
        // Worker perches are skipped, and so is any perch whose quill_id is not exactly the name.
        if (is_worker_perch(perch_id) || record.quill_id != name) continue;
        const bool online = is_perch_online(state, perch_id);
        // A perch in another canonical folder adds that folder's last component. A perch without a
        // recorded folder adds "<unknown>" only when the name is not in this repo's history.
        // add_other keeps the first occurrence of each repo and drops repeats.
        if (record.cwd) {
            const fs::path there = canonical_or_same(platform::path_from_utf8(*record.cwd));
            if (there != here)
                if (auto repo = final_component(*record.cwd)) add_other(*repo);
        } else if (!in_history) {
            add_other("<unknown>");
        }
        // live is true when any matching perch is online, wherever its folder is.
        live = live || online;
    }
    s["in_this_repo_history"] = in_history;
    s["live"] = live;
    s["other_repos"] = other_repos;
    return s;
}

Spec build_spec(const OpenStateDir& open_state, const std::optional<std::string>& resolve) {
    return resolve ? build_resolve_spec(open_state, *resolve) : build_history_spec(open_state);
}

}  // namespace quill::live
