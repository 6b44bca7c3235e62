#pragma once
// The project's list of live agent ids, `.claude/LIVE_AGENT_IDS.json`, with the
// time each agent was last active and the id last started or revived; and the UTC
// ISO texts it records times in.
//
// The file is written in version 2 form only:
//   {"version": 2, "ids": [{"id": ..., "last_active": ...}, ...], "last_used": ...}
// pretty-printed with a two-space indent and no final newline. Version 1 (no
// "version", "ids" a list of plain strings) and files mixing both element shapes
// are still read: each element is read by its own shape.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::agent_ids {

struct AgentEntry {
    std::string id;
    std::string last_active;  // UTC "%Y-%m-%dT%H:%M:%SZ"

    bool operator==(const AgentEntry&) const = default;
};

struct AgentIdsFile {
    std::uint32_t version = 2;     // as read; every write produces 2
    std::vector<AgentEntry> ids;   // file order; new agents are appended
    std::string last_used;         // id last bumped with Start or Revive; may be empty

    bool operator==(const AgentIdsFile&) const = default;
};

// The event a bump records. Only Start and Revive move `last_used`.
enum class BumpKind { Start, Revive, ReAttach, Commune, EchoCommune };

// --- Pure helpers ------------------------------------------------------------

// Reads the list from JSON text. `fallback_time` is the last-active time given to
// entries that carry none (the file's modification time). The error is the JSON
// reader's description of why the text does not parse.
std::expected<AgentIdsFile, std::string> parse(std::string_view text, std::string_view fallback_time);

// The version 2 text of `list` (its `version` field is ignored: always 2).
std::string render(const AgentIdsFile& list);

// Records one event at time `now`: refreshes the first entry with exactly this id
// (or appends one), and sets `last_used` for Start and Revive; version becomes 2.
void apply_bump(AgentIdsFile& list, std::string_view id, BumpKind kind, std::string_view now);

// --- File operations ---------------------------------------------------------

// Never fails. A missing or unreadable file (a folder, not UTF-8) reads as the empty
// list (version 2) silently; malformed JSON reads as the empty list after one line
// on standard error: "[agent_ids] malformed JSON at <path>: <reason> — treating as empty".
AgentIdsFile read_from(const std::filesystem::path& path);

// Creates missing parent folders, then replaces the file by rename. The error is
// the failed step's system message; the target keeps its old content.
std::expected<void, std::string> write_to(const std::filesystem::path& path, const AgentIdsFile& list);

// Read, apply_bump with the present time, write; failures are swallowed. A file
// that exists but cannot be read as text is left as it is, so nothing is lost;
// a file holding malformed JSON is replaced.
void bump(const std::filesystem::path& path, std::string_view id, BumpKind kind);

// ".claude/LIVE_AGENT_IDS.json", relative: resolved against the current folder at
// each file operation.
std::filesystem::path project_agent_ids_path();
void bump_in_project(std::string_view id, BumpKind kind);
AgentIdsFile read_in_project();

// --- UTC ISO texts -----------------------------------------------------------

// The present instant as "%Y-%m-%dT%H:%M:%SZ" (whole seconds).
std::string current_iso_utc();

// The file's modification time (links followed) in the same form; the epoch
// itself ("1970-01-01T00:00:00Z") when it cannot be read or lies before 1970.
std::string mtime_iso_utc(const std::filesystem::path& path);

// Epoch seconds of an RFC 3339 date-time as parse_rfc3339 (common/time.h) reads
// it; 0 for anything else, the empty text included.
std::int64_t iso_to_epoch(std::string_view text);

}  // namespace quill::agent_ids
