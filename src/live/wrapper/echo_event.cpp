#include "live/wrapper/echo_event.h"

#include <array>

#include <fmt/format.h>

#include "common/event_line.h"

namespace quill::echo {
namespace {

// How many bytes each byte of a brief becomes in the event: the escape maps
// every byte on its own, so the escaped length of a piece is the sum of these.
const std::array<std::size_t, 256>& escaped_widths() {
    static const std::array<std::size_t, 256> widths = [] {
        std::array<std::size_t, 256> out{};
        for (std::size_t b = 0; b < out.size(); ++b) {
            const char c = static_cast<char>(b);
            out[b] = event_line_body_escape(std::string_view(&c, 1)).size();
        }
        return out;
    }();
    return widths;
}

bool continues_a_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string cut_brief_note(std::size_t left_out, std::size_t total) {
    return fmt::format("\n\n[This brief was cut to fit one message: the last {} of its {} bytes were left out.]",
                       left_out, total);
}

std::string format_echo_event(std::string_view from, std::string_view timestamp, std::string_view note,
                              std::string_view body, std::size_t limit) {
    // A carriage return or NUL in the brief is escaped too: a poll prints an event
    // holding either as a quoted `msg` line, and Self would get the brief as that
    // instead of as an echo_commune event.
    const std::string head =
        fmt::format(R"(<EVENT type="echo_commune" from="{}" timestamp="{}" note="{}">)", event_attr_escape(from),
                    event_attr_escape(timestamp), event_attr_escape(note));
    constexpr std::string_view tail = "</EVENT>";
    std::string escaped = event_line_body_escape(body);
    if (head.size() + escaped.size() + tail.size() <= limit) return head + escaped + std::string(tail);

    // Room for the note at its longest (every byte left out), so the shorter one
    // that the cut needs fits too.
    const std::size_t widest_note = event_line_body_escape(cut_brief_note(body.size(), body.size())).size();
    const std::size_t fixed = head.size() + tail.size() + widest_note;
    const std::size_t room = limit > fixed ? limit - fixed : 0;
    const auto& widths = escaped_widths();
    std::size_t kept = 0;
    for (std::size_t used = 0; kept < body.size(); ++kept) {
        const std::size_t width = widths[static_cast<unsigned char>(body[kept])];
        if (used + width > room) break;
        used += width;
    }
    // Never half a character: the event must stay UTF-8 text.
    while (kept > 0 && kept < body.size() && continues_a_character(body[kept])) --kept;
    escaped = event_line_body_escape(body.substr(0, kept));
    escaped += event_line_body_escape(cut_brief_note(body.size() - kept, body.size()));
    return head + escaped + std::string(tail);
}

std::string format_echo_event(std::string_view from, std::string_view timestamp, std::string_view note,
                              std::string_view body) {
    return format_echo_event(from, timestamp, note, body, max_body_bytes(from));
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
