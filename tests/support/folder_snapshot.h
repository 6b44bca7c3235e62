#pragma once
// What a folder holds, to show that a run changed nothing in it: every entry's kind,
// size, bytes (as a hash) and last write time.
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "support/fresh_home.h"

namespace quill::test {

using FolderSnapshot = std::map<std::string, std::string>;

inline FolderSnapshot snapshot(const std::filesystem::path& dir) {
    FolderSnapshot entries;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        std::string seen = std::to_string(e.last_write_time().time_since_epoch().count());
        if (e.is_symlink()) seen += " link";
        else if (e.is_directory()) seen += " folder";
        else {
            const std::string bytes = slurp(e.path());
            seen += " " + std::to_string(bytes.size()) + " " + std::to_string(std::hash<std::string>{}(bytes));
        }
        entries[e.path().lexically_relative(dir).string()] = seen;
    }
    return entries;
}

// The entries made, removed or changed between two snapshots, one a line (what a
// new folder holds goes unnamed); empty when nothing changed.
inline std::string changes(const FolderSnapshot& before, const FolderSnapshot& after) {
    std::string out;
    for (const auto& [name, seen] : after) {
        const auto was = before.find(name);
        const std::string parent = std::filesystem::path(name).parent_path().string();
        if (was == before.end() && (parent.empty() || before.contains(parent))) out += "made " + name + "\n";
        else if (was != before.end() && was->second != seen) out += "changed " + name + "\n";
    }
    for (const auto& [name, seen] : before)
        if (!after.contains(name)) out += "removed " + name + "\n";
    return out;
}

}  // namespace quill::test
