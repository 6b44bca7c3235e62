#include "live/wrapper/markers.h"

#include "live/wrapper/text.h"

namespace quill::wrapper {

namespace {

bool is_type_char(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }

// The type of an opening tag "[[TYPE]]" starting at `at`, or empty.
std::string_view opening_type(std::string_view text, std::size_t at) {
    if (text.substr(at, 2) != "[[") return {};
    std::size_t end = at + 2;
    while (end < text.size() && is_type_char(text[end])) ++end;
    if (end == at + 2 || text.substr(end, 2) != "]]") return {};
    return text.substr(at + 2, end - at - 2);
}

// The first opening tag of any type at or after `from`, or npos.
std::size_t next_opening(std::string_view text, std::size_t from) {
    for (std::size_t at = text.find("[[", from); at != std::string_view::npos; at = text.find("[[", at + 1))
        if (!opening_type(text, at).empty()) return at;
    return std::string_view::npos;
}

}  // namespace

std::vector<Marker> parse_markers(std::string_view response) {
    std::vector<Marker> out;
    std::size_t pos = next_opening(response, 0);
    while (pos != std::string_view::npos) {
        const std::string_view type = opening_type(response, pos);
        const std::size_t body = pos + type.size() + 4;
        const std::string closing = "[[/" + std::string(type) + "]]";
        const std::size_t close = response.find(closing, body);
        // Markers do not nest: a marker opened before this one's closing tag means
        // this one was never closed, and the closing tag found belongs to a later
        // marker of the same type. Scanning on from the next opening keeps both
        // that later marker and any other one in between.
        const std::size_t next = next_opening(response, body);
        if (close == std::string_view::npos || (next != std::string_view::npos && next < close)) {
            pos = next;
            continue;
        }
        out.push_back({std::string(type), std::string(trim(response.substr(body, close - body)))});
        pos = next_opening(response, close + closing.size());
    }
    return out;
}

}  // namespace quill::wrapper
