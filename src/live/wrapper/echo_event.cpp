#include "live/wrapper/echo_event.h"

#include <fmt/format.h>

#include "common/event_line.h"

namespace quill::echo {

std::string format_echo_event(std::string_view from, std::string_view timestamp, std::string_view note,
                              std::string_view body) {
    // A carriage return or NUL in the brief is escaped too: a poll prints an event
    // holding either as a quoted `msg` line, and Self would get the brief as that
    // instead of as an echo_commune event.
    return fmt::format(R"(<EVENT type="echo_commune" from="{}" timestamp="{}" note="{}">{}</EVENT>)",
                       event_attr_escape(from), event_attr_escape(timestamp), event_attr_escape(note),
                       event_line_body_escape(body));
}

void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              bool forward_to_self, const PsycheDelivery& to_psyche, const SelfDelivery& to_self) {
    // The sender is derived from Self, so a brief always names Self's own psyche.
    const std::string from = std::string(self_id) + "-psyche";
    for (const std::string& brief : briefs) {
        if (brief.empty()) continue;
        const std::string event = format_echo_event(from, timestamp, ECHO_NOTE, brief);
        to_psyche(psyche_id, event);
        if (forward_to_self) to_self(self_id, from, event);
    }
}

}  // namespace quill::echo
