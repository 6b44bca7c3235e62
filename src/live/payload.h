#pragma once
// A live agent's psyche context as it is handed to a session: the memformat block,
// the context text and the pending drop-file sections.
#include <optional>
#include <string>

namespace quill::live {

// The whole payload, or nothing when the agent has none of its parts.
std::optional<std::string> download_payload(const std::string& id);

// The payload with its Pulse Log section (and all after it) cut off: what a
// session start injects.
std::optional<std::string> download_payload_for_injection(const std::string& id);

}  // namespace quill::live
