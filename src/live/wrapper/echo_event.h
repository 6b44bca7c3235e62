#pragma once
// The echo_commune event line that carries one brief, and its delivery to the
// Psyche (and, when asked, to Self).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::echo {

// The note every echo_commune event carries (the dash is U+2014).
inline constexpr std::string_view ECHO_NOTE = "Echo commune brief \u2014 auto-fired";

// `<EVENT type="echo_commune" from="…" timestamp="…" note="…">body</EVENT>` on one
// line: the attributes attribute-escaped, the body body-escaped with a carriage
// return as "&#13;" and NUL as "&#0;" (event_line_body_escape), so a poll prints
// it as it is. Held to `limit` bytes: escaping can make a brief up to six times
// longer, and a frame past the limit is refused whole. A brief that would not fit
// is cut at a character boundary and ends in the note made by cut_brief_note, so
// the psyche still hears of the work and knows that it was cut and by how much.
std::string format_echo_event(std::string_view from, std::string_view timestamp, std::string_view note,
                              std::string_view body, std::size_t limit);
// Held to the largest body a frame sent from `from` carries (max_body_bytes): the
// forwarded copy travels from that sender, the psyche's copy with none.
std::string format_echo_event(std::string_view from, std::string_view timestamp, std::string_view note,
                              std::string_view body);

// "\n\n[This brief was cut to fit one message: the last <left_out> of its <total>
// bytes were left out.]", the text a cut brief ends with (escaped with it).
std::string cut_brief_note(std::size_t left_out, std::size_t total);

using PsycheDelivery = std::function<void(std::string_view target, std::string_view body)>;
using SelfDelivery = std::function<void(std::string_view target, std::string_view from, std::string_view body)>;

// For each non-empty brief in order: one event from "<self_id>-psyche", delivered
// to `psyche_id`, then, with `forward_to_self`, the same event to `self_id` with
// that sender. A delivery that throws ends the dispatch there.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              bool forward_to_self, const PsycheDelivery& to_psyche, const SelfDelivery& to_self);

}  // namespace quill::echo
