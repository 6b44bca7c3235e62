#pragma once
// The terminal multiplexer that quill works beside: where its executable lives
// (the state directory's bin folder).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill {

class Psmux {
public:
    // The executable's file name on this platform ("psmux.exe" on Windows, "psmux" elsewhere).
    static std::string executable_name();

    // A handle when something exists at <bin>/<executable_name()> in `state`;
    // otherwise the not-found text "psmux.exe not found at <full path>". Creates
    // the bin folder when missing (stopping with "Failed to create bin dir" when
    // that fails). The executable is neither started nor inspected.
    static std::expected<Psmux, std::string> create(const StateDir& state);

    const std::filesystem::path& path() const { return path_; }

private:
    explicit Psmux(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace quill
