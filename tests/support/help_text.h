#pragma once
// Reads a help page the way a person does: by its sections and rows, not by
// substrings. A row is its left column (a name, "<ID>", "-m, --message <MESSAGE>")
// and its right column (the help text; empty when there is none).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::test {

using HelpRow = std::pair<std::string, std::string>;

// The rows of the section headed "<title>:"; empty when the page has no such section.
std::vector<HelpRow> help_section(std::string_view page, std::string_view title);

// The left column of each row.
std::vector<std::string> help_names(std::string_view page, std::string_view title);

}  // namespace quill::test
