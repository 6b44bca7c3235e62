#pragma once
// The psyche status file and the git history of the psyche folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quill::live {

struct PsycheStatus {
    std::uint32_t generation = 0;
    std::string session_name;
    std::string last_started;
};

// <state dir>/status/<id>.json (creates the status folder).
std::filesystem::path psyche_status_path(const std::string& id);

// Nothing on any failure (missing, unreadable, malformed, duplicate keys).
std::optional<PsycheStatus> read_psyche_status(const std::string& id);

// Replace-by-rename; the error says why it failed.
std::expected<void, std::string> write_psyche_status(const std::string& id, const PsycheStatus& status);

// Stages the agent's psyche files and commits "<id> g<gen> #<n>", tagging the
// first commit of a generation. Without git, tells Self (when ready) once.
void save_psyche_context_git(const std::filesystem::path& psyche_dir, const std::string& id);

}  // namespace quill::live
