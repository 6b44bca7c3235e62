/*
 * Splits a help page into the rows of one section: the lines after the exact "<title>:" line up to
 * the first blank line. Each line is cut at its first double space into a left column and a right
 * column.
 */
#include "support/help_text.h"

#include <sstream>

namespace quill::test {

std::vector<HelpRow> help_section(std::string_view page, std::string_view title) {
    std::vector<HelpRow> rows;
    std::istringstream in{std::string(page)};
    std::string line;
    const std::string heading = std::string(title) + ":";
    bool inside = false;
    while (std::getline(in, line)) {
        if (!inside) {
            inside = line == heading;
            continue;
        }
        if (line.empty()) break;
        const auto start = line.find_first_not_of(' ');
        // A row with no double space gets an empty right column. For example, "  <ID>  The id"
        // becomes {"<ID>", "The id"}.
        const auto gap = line.find("  ", start);
        if (gap == std::string::npos) {
            rows.emplace_back(line.substr(start), "");
        } else {
            rows.emplace_back(line.substr(start, gap - start), line.substr(line.find_first_not_of(' ', gap)));
        }
    }
    return rows;
}

std::vector<std::string> help_names(std::string_view page, std::string_view title) {
    std::vector<std::string> names;
    for (auto& [left, right] : help_section(page, title)) names.push_back(left);
    return names;
}

}  // namespace quill::test
