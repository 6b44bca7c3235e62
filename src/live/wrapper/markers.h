#pragma once
// The markers a Psyche writes in its answer to route text back into the fabric.
//
// Syntax (taught to the Psyche by psyche.md):
//   [[REPLY]]
//   any text, over as many lines as needed
//   [[/REPLY]]
// The type is one or more upper-case ASCII letters or '_' and must match in the
// opening and closing tag; the content is the text between the tags with leading
// and trailing white space removed. The one-line form "[[NOTIFY]] text [[/NOTIFY]]"
// is the same marker. A marker without its closing tag is ignored; markers do not
// nest, so a marker whose closing tag comes only after another opening tag counts
// as unclosed and the scan goes on from that opening tag; text outside markers is
// never routed. A "[" before an opening tag is plain text ("[[[REPLY]]" opens a
// REPLY).
#include <string>
#include <string_view>
#include <vector>

namespace quill::wrapper {

struct Marker {
    std::string type;
    std::string content;
    bool operator==(const Marker&) const = default;
};

std::vector<Marker> parse_markers(std::string_view response);

}  // namespace quill::wrapper
