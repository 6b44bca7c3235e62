#pragma once
// What stands at a name in the file system, the name itself judged: a link is
// a link, never what it leads to.
#include <cstdint>
#include <filesystem>

namespace quill::platform {

enum class EntryKind { Missing, File, Folder, Link, Other };

struct Entry {
    EntryKind kind = EntryKind::Missing;
    // A file's length in bytes; 0 for anything else.
    std::uintmax_t size = 0;
    // When it was last written, on the standard library's file clock, so that it
    // compares with what std::filesystem reports; the clock's epoch when Missing.
    std::filesystem::file_time_type modified{};

    bool operator==(const Entry&) const = default;
};

}  // namespace quill::platform
