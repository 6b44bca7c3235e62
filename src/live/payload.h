#pragma once
// A live agent's psyche context as it is handed to a session: the memformat block,
// the context text and the pending drop-file sections. Everything here only reads.
//
// Files, for agent <id>: <psyche dir>/<id>-memformat.xml and <psyche dir>/<id>.md;
// the drop files <project>/.claude/<id>-commune.md and <id>-signoff.md. Callers pass
// only ids that pass the agent-id rule: the id is used unchanged in file names.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::live {

// The whole payload, or nothing when the agent has none of its parts. The drop
// files are looked for under the current folder.
std::optional<std::string> download_payload(const StateDir& state, const std::string& id);

// The payload with its Pulse Log section (and all after it) cut off: what a
// session start injects.
std::optional<std::string> download_payload_for_injection(const StateDir& state, const std::string& id);

// Appends a "## Pending Commune (uncommitted)" and then a "## Pending Signoff
// (uncommitted)" section for each drop file of `id` under `project_dir`/.claude that
// reads as UTF-8; true when at least one was appended.
bool append_pending_sections(std::string& out, const std::filesystem::path& project_dir, const std::string& id);

// `text` without its Pulse Log section: from the first line starting "## Pulse Log (gen"
// to the end; the rest loses its trailing white space and gets one line feed.
// Unchanged when there is no such line.
std::string strip_pulse_log(std::string_view text);

// The parts of a payload, as read: each absent when its file is missing or unreadable.
struct PayloadSources {
    std::optional<std::string> memformat;
    std::optional<std::string> context;
};
// The memformat block and the context text (no pending sections); nothing when neither exists.
std::optional<std::string> compose_payload_head(const PayloadSources& sources);

// Where an agent's psyche files live.
// (Each creates the psyche folder.)
std::filesystem::path context_file(const StateDir& state, const std::string& id);    // <psyche dir>/<id>.md
std::filesystem::path memformat_file(const StateDir& state, const std::string& id);  // <psyche dir>/<id>-memformat.xml

// A file as UTF-8 text, read through `disk` (a state-directory file through its
// StateDir's); nothing when it is missing, a link (never followed: another local
// user could plant one), not a regular file, unreadable or not UTF-8.
std::optional<std::string> read_own_text(platform::Disk& disk, const std::filesystem::path& path);

}  // namespace quill::live
