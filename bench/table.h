#pragma once
// The benchmark's output: one Markdown table of rows, headed by a description of
// the machine it ran on.
#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct Row {
    std::string item;         // "1", "3a", ...
    std::string what;         // what is measured, and how often
    std::string median;       // formatted figure
    std::string p99;
    std::string median_ratio;  // to the floor unless the row says otherwise
    std::string p99_ratio;
    std::string goal;     // empty when the row has none
    std::string verdict;  // "met", "**missed**" or empty
    std::string note = {};  // printed under the table, when not empty
};

std::string verdict_text(bool met);

// CPU model, logical cores, memory, kernel, and the file system under `home`.
std::string machine_description(const std::filesystem::path& home);

// The table, then each row's note as a list item.
std::string render_table(const std::vector<Row>& rows);

}  // namespace bench
