#pragma once
// The echo_commune event line that carries one brief, and its delivery to the
// Psyche (and, when asked, to Self).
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
// it as it is.
std::string format_echo_event(std::string_view from, std::string_view timestamp, std::string_view note,
                              std::string_view body);

using PsycheDelivery = std::function<void(std::string_view target, std::string_view body)>;
using SelfDelivery = std::function<void(std::string_view target, std::string_view from, std::string_view body)>;

// For each non-empty brief in order: one event from "<self_id>-psyche", delivered
// to `psyche_id`, then, with `forward_to_self`, the same event to `self_id` with
// that sender. A delivery that throws ends the dispatch there.
void dispatch_commune_markers(std::string_view self_id, std::string_view psyche_id,
                              const std::vector<std::string>& briefs, std::string_view timestamp,
                              bool forward_to_self, const PsycheDelivery& to_psyche, const SelfDelivery& to_self);

}  // namespace quill::echo
