#pragma once
// Event lines: `<EVENT type="<kind>" <attr>="<value>"...><body></EVENT>` on one
// line, the form in which a perch reports a delivery and in which typed control
// messages travel. Pure text functions; none fails.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/protocol.h"

namespace quill {

// '&' to "&amp;" first, then '<', '>' and '"' to "&lt;", "&gt;" and "&quot;".
std::string event_attr_escape(std::string_view text);
// As event_attr_escape, then every line feed to "<br>" (last, so its '<' stays).
std::string event_body_escape(std::string_view text);
// As event_body_escape, then a carriage return to "&#13;" and NUL to "&#0;": a
// body that can no longer break or cut the one line it is printed on, whatever
// reads it.
std::string event_line_body_escape(std::string_view text);
// As event_attr_escape, then a line feed to "&#10;", a carriage return to "&#13;"
// and NUL to "&#0;": an attribute held to its one line the same way. The two
// differ in the line feed alone, and must: in a body it is "<br>", which the
// reader turns back (event_line_body_unescape) and an agent reads as a line
// break; an attribute cannot hold a '<'.
std::string event_line_attr_escape(std::string_view text);
// The exact reverse of event_line_body_escape, read left to right in one pass.
std::string event_line_body_unescape(std::string_view text);

// The reverse of event_attr_escape: "&lt;", "&gt;", "&quot;", then "&amp;" last,
// so a value escaped once comes back exactly. "<br>" stays as it is.
std::string event_attr_unescape(std::string_view text);

// The unescaped value of the first `from="..."` at or after the first "<EVENT ";
// nothing when there is no such tag or attribute, no closing quote, or the value
// is empty.
std::optional<std::string> parse_event_from_attr(std::string_view text);

// "PULSE_TRIGGER (<the UTC time of `epoch`>)": the line that wakes an agent
// whose pulse is due.
std::string pulse_trigger_line(std::int64_t epoch);

// True when the body begins with "PULSE_TRIGGER" (printed without an envelope).
bool body_skips_event_wrap(std::string_view body);
// True when the body begins with "<EVENT " and ends with "</EVENT>" (already an
// event line, printed unchanged). A trailing line feed makes it false.
bool body_is_typed_event_envelope(std::string_view body);

// The typed event envelope that a `msg` line carries escaped (a poll escapes an
// envelope that spans several lines, so one delivery stays one line): the
// envelope as it was sent, line breaks and all. Nothing when `line` (one line, a
// final line feed allowed) is not a `msg` line or its body is no envelope.
std::optional<std::string> escaped_envelope(std::string_view line);

// One line a poll printed for a delivery, read back as the sender and body that
// were sent: the exact reverse of how a poll prints a `msg` line (its sender's
// escapes and line marks included), so a message handed back stores as it
// arrived and prints as the same line again. Any other line (a pulse trigger or a
// typed envelope, which a poll prints unchanged and without its sender) is the
// body itself, with no sender. A final line feed (or CR LF) is not part of it.
WireParts read_delivery_line(std::string_view line);

// `<EVENT type="file_drop" kind="{}" path="{}" from="{}"></EVENT>`, each value
// attribute-escaped.
std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from);

}  // namespace quill
