/*
 * Recognises a file_drop control message in polled text, checks its kind and path, and hands it to
 * a FileDropDispatcher, which consumes the file. The tag is matched in a lowered copy, so its case
 * does not matter. Offsets found there are then used on the original text. compose_commune_payload
 * builds the commune event line.
 */
#include "live/wrapper/file_drop_arm.h"

#include <fmt/format.h>

#include "common/event_line.h"
#include "live/wrapper/text.h"

namespace quill::wrapper {

namespace {
constexpr std::string_view FILE_DROP_TAG = "<event type=\"file_drop\"";
}

std::optional<std::string> extract_attr_value(std::string_view header, std::string_view key) {
    const std::string needle = std::string(key) + "=\"";
    const auto at = header.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const auto start = at + needle.size();
    const auto end = header.find('"', start);
    // A value that is empty, or never closed by a quote, counts as absent.
    if (end == std::string_view::npos || end == start) return std::nullopt;
    return event_attr_unescape(header.substr(start, end - start));
}

std::optional<std::pair<std::string, std::string>> parse_file_drop_event(std::string_view text) {
    const std::string lower = ascii_lower(text);
    const auto tag = lower.find(FILE_DROP_TAG);
    if (tag == std::string::npos) return std::nullopt;
    const auto close = lower.find("</event>", tag);
    if (close == std::string::npos) return std::nullopt;
    const std::string_view header = text.substr(tag, close - tag);
    auto kind = extract_attr_value(header, "kind");
    auto path = extract_attr_value(header, "path");
    if (!kind || !path) return std::nullopt;
    if (*kind != "commune" && *kind != "signoff") return std::nullopt;
    // For kind "commune" the path must end in "-commune.md", e.g. "/p/.claude/a-commune.md".
    if (!path->ends_with("-" + *kind + ".md")) return std::nullopt;
    if (path->find("/.claude/") == std::string::npos) return std::nullopt;
    // Splits on both "/" and "\", so "/p/.claude/../a-commune.md" and "..\" forms are refused.
    std::size_t seg = 0;
    while (seg <= path->size()) {
        const auto next = path->find_first_of("/\\", seg);
        const auto end = next == std::string::npos ? path->size() : next;
        if (std::string_view(*path).substr(seg, end - seg) == "..") return std::nullopt;
        seg = end + 1;
    }
    return std::pair{std::move(*kind), std::move(*path)};
}

std::string compose_commune_payload(std::string_view timestamp, std::string_view body) {
    // Only the body is escaped; the timestamp goes in as given.
    return fmt::format("<EVENT type=\"commune\" timestamp=\"{}\">{}</EVENT>", timestamp, event_body_escape(body));
}

FileDropOutcome handle_file_drop_arm(FileDropDispatcher& dispatcher, std::string_view text) {
    // Miss without any logging when no file_drop tag is present, so ordinary messages pass through
    // quietly.
    if (ascii_lower(text).find(FILE_DROP_TAG) == std::string::npos) return FileDropOutcome::Miss;
    dispatcher.log_line("[FILE-DROP] received file_drop control message");
    const auto drop = parse_file_drop_event(text);
    if (!drop) {
        dispatcher.log_line(
            fmt::format("[FILE-DROP] payload parse failed (body_len={}); falling through to MSG dispatch", text.size()));
        // A malformed drop is also a Miss, so the caller treats the text as a normal message.
        return FileDropOutcome::Miss;
    }
    dispatcher.log_line(fmt::format("[FILE-DROP] dispatching: kind={} path={}", drop->first, drop->second));
    return dispatcher.dispatch_drop(drop->first, drop->second);
}

}  // namespace quill::wrapper
