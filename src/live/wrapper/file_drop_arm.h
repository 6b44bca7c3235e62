#pragma once
// The file_drop control message: Self's poll names a drop file in Self's project
// (`.claude/<self_id>-commune.md` or `-signoff.md`) and the wrapper delivers its
// content to the Psyche. This module recognises and validates the event; the
// wrapper consumes the file through the dispatcher.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quill::wrapper {

enum class FileDropOutcome { Miss, Continue, BreakLoop };

class FileDropDispatcher {
public:
    virtual ~FileDropDispatcher() = default;
    // Consumes the drop; Continue or BreakLoop, never Miss.
    virtual FileDropOutcome dispatch_drop(const std::string& kind, const std::string& path) = 0;
    virtual void log_line(const std::string& msg) = 0;
};

// The unescaped value of the first `key="..."` in the header; nothing when absent,
// unclosed or empty.
std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key);

// (kind, path) of the first file_drop event, or nothing when it fails validation:
// kind "commune" or "signoff", a path ending "-<kind>.md" inside a "/.claude/"
// folder with no ".." segment.
std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view text);

// `<EVENT type="commune" timestamp="{}">{}</EVENT>`, the body event-escaped.
std::string compose_commune_payload(std::string_view timestamp, std::string_view body);

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view text);

}  // namespace quill::wrapper
