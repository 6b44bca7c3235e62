/*
 * Writes and reads the one-line event form: escapes for attributes and bodies, their reverses, and
 * the splitting of a poll's `msg` line back into sender and body. Every escape starts with
 * event_attr_escape, which turns '&' into "&amp;" before anything else. As a result, each '&' left
 * in the output begins a mark that the escape wrote, and the unescapes rely on that to undo every
 * mark in one pass. read_delivery_line and escaped_envelope share split_msg_line, which accepts
 * only a whole `msg` line with no raw line break.
 */
#include "common/event_line.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "common/time.h"

namespace quill {
namespace {

constexpr std::string_view kEventOpen = "<EVENT ";
constexpr std::string_view kEventClose = "</EVENT>";
constexpr std::string_view kFromAttr = "from=\"";

// Replaces every occurrence of `from` in one pass over the text.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (;;) {
        const auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        // Scanning resumes after the replaced text, so a `to` that itself contains `from` is never
        // replaced again.
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

std::string event_attr_escape(std::string_view text) {
    // The '&' pass must run first: run later, it would turn the '&' of "&lt;" into "&amp;lt;".
    std::string out = replace_all(text, "&", "&amp;");
    out = replace_all(out, "<", "&lt;");
    out = replace_all(out, ">", "&gt;");
    return replace_all(out, "\"", "&quot;");
}

std::string event_body_escape(std::string_view text) { return replace_all(event_attr_escape(text), "\n", "<br>"); }

namespace {

// `escaped` (attribute-escaped already) with every line feed written as
// `line_feed` and every carriage return and NUL as its character reference.
std::string held_to_one_line(std::string_view escaped, std::string_view line_feed) {
    std::string out;
    out.reserve(escaped.size());
    // Works byte by byte on text that is already escaped, so the '&' of each reference added here
    // is never escaped again; "a\r\nb" with "<br>" gives "a&#13;<br>b".
    for (const char c : escaped) {
        if (c == '\n') out += line_feed;
        else if (c == '\r') out += "&#13;";
        else if (c == '\0') out += "&#0;";
        else out += c;
    }
    return out;
}

}  // namespace

std::string event_line_body_escape(std::string_view text) { return held_to_one_line(event_attr_escape(text), "<br>"); }

std::string event_line_attr_escape(std::string_view text) { return held_to_one_line(event_attr_escape(text), "&#10;"); }

namespace {

using Mark = std::pair<std::string_view, std::string_view>;

// Every mark in an escaped text was written by the escape, so one left-to-right
// pass turns each back into exactly what it stood for.
template <std::size_t N>
std::string unmark(std::string_view text, const Mark (&marks)[N]) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        bool matched = false;
        for (const auto& [mark, plain] : marks)
            if (text.substr(i).starts_with(mark)) {
                out.append(plain);
                i += mark.size();
                matched = true;
                break;
            }
        // Any other byte, including a '<' that does not begin "<br>", is copied unchanged.
        if (!matched) out += text[i++];
    }
    return out;
}

}  // namespace

std::string event_line_body_unescape(std::string_view text) {
    static constexpr Mark kMarks[] = {
        {"<br>", "\n"}, {"&#13;", "\r"}, {"&#0;", std::string_view("\0", 1)},
        {"&lt;", "<"},   {"&gt;", ">"},    {"&quot;", "\""},
        {"&amp;", "&"},
    };
    return unmark(text, kMarks);
}

namespace {

constexpr std::string_view kMsgOpen = "<EVENT type=\"msg\" from=\"";

// The sender and the escaped body of a `msg` line, split where its opening tag
// ends: the sender is attribute-escaped, so the first `">` ends the tag.
std::optional<std::pair<std::string_view, std::string_view>> split_msg_line(std::string_view line) {
    if (!line.starts_with(kMsgOpen) || !line.ends_with(kEventClose)) return std::nullopt;
    // A raw CR or LF never appears in output of the one-line escapes, so a line holding one is
    // refused.
    if (line.find_first_of(std::string_view("\r\n", 2)) != std::string_view::npos) return std::nullopt;
    const auto open_end = line.find("\">", kMsgOpen.size());
    if (open_end == std::string_view::npos) return std::nullopt;
    const auto body_start = open_end + 2;
    // Refuses a line whose `">` ends past the start of the closing "</EVENT>"; without this check,
    // the body length below would underflow. An empty body, with `">` followed directly by
    // "</EVENT>", passes.
    if (body_start > line.size() - kEventClose.size()) return std::nullopt;
    return std::pair{line.substr(kMsgOpen.size(), open_end - kMsgOpen.size()),
                     line.substr(body_start, line.size() - kEventClose.size() - body_start)};
}

}  // namespace

WireParts read_delivery_line(std::string_view line) {
    // At most one LF and then one CR are dropped, so "x\r\n", "x\n" and "x\r" all end at "x".
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto parts = split_msg_line(line);
    if (!parts) return WireParts{"", std::string(line)};
    // A poll writes the sender with event_line_attr_escape: its exact reverse.
    static constexpr Mark kSenderMarks[] = {
        {"&#13;", "\r"}, {"&#10;", "\n"}, {"&#0;", std::string_view("\0", 1)},
        {"&lt;", "<"},   {"&gt;", ">"},    {"&quot;", "\""}, {"&amp;", "&"},
    };
    // The sender is reversed with the attribute marks, where "&#10;" stands for a line feed, while
    // the body uses "<br>".
    return WireParts{unmark(parts->first, kSenderMarks), event_line_body_unescape(parts->second)};
}

std::optional<std::string> escaped_envelope(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    const auto parts = split_msg_line(line);
    if (!parts) return std::nullopt;
    std::string body = event_line_body_unescape(parts->second);
    // The unescaped body must itself be a whole envelope; any other body is an ordinary message.
    if (!body_is_typed_event_envelope(body)) return std::nullopt;
    return body;
}

std::string event_attr_unescape(std::string_view text) {
    std::string out = replace_all(text, "&lt;", "<");
    out = replace_all(out, "&gt;", ">");
    out = replace_all(out, "&quot;", "\"");
    // "&amp;" goes last so that "&amp;lt;" comes back as "&lt;" rather than "<".
    return replace_all(out, "&amp;", "&");
}

std::optional<std::string> parse_event_from_attr(std::string_view text) {
    const auto open = text.find(kEventOpen);
    if (open == std::string_view::npos) return std::nullopt;
    const auto attr = text.find(kFromAttr, open);
    if (attr == std::string_view::npos) return std::nullopt;
    const auto start = attr + kFromAttr.size();
    const auto end = text.find('"', start);
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return event_attr_unescape(text.substr(start, end - start));
}

bool body_skips_event_wrap(std::string_view body) { return body.starts_with("PULSE_TRIGGER"); }

bool body_is_typed_event_envelope(std::string_view body) {
    return body.starts_with(kEventOpen) && body.ends_with(kEventClose);
}

std::string compose_file_drop_event(std::string_view kind, std::string_view path, std::string_view from) {
    return fmt::format("<EVENT type=\"file_drop\" kind=\"{}\" path=\"{}\" from=\"{}\"></EVENT>",
                       event_attr_escape(kind), event_attr_escape(path), event_attr_escape(from));
}

std::string pulse_trigger_line(std::int64_t epoch) { return "PULSE_TRIGGER (" + format_utc_iso(epoch) + ")"; }

}  // namespace quill
