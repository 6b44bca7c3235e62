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

}  // namespace

std::vector<Marker> parse_markers(std::string_view response) {
    std::vector<Marker> out;
    std::size_t pos = 0;
    while ((pos = response.find("[[", pos)) != std::string_view::npos) {
        const std::string_view type = opening_type(response, pos);
        if (type.empty()) {
            pos += 2;
            continue;
        }
        const std::size_t body = pos + type.size() + 4;
        const std::string closing = "[[/" + std::string(type) + "]]";
        const std::size_t close = response.find(closing, body);
        if (close == std::string_view::npos) {
            pos = body;  // unclosed: ignored, later markers still count
            continue;
        }
        out.push_back({std::string(type), std::string(trim(response.substr(body, close - body)))});
        pos = close + closing.size();
    }
    return out;
}

}  // namespace quill::wrapper
