#pragma once
// The terminal multiplexer that quill works beside: where its executable lives
// (the state directory's bin folder) and the frame in which an incoming message
// is shown. The header line is the sentinel the hook side recognises.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill {

class Psmux {
public:
    // The executable's file name on this platform ("psmux.exe" on Windows, "psmux" elsewhere).
    static std::string executable_name();

    // A handle when something exists at <bin>/<executable_name()>; otherwise the
    // not-found text "psmux.exe not found at <full path>". Creates the bin folder
    // when missing (stopping with "Failed to create bin dir" when that fails).
    // The executable is neither started nor inspected.
    static std::expected<Psmux, std::string> create();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit Psmux(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

// "--- [INCOMING] message from <from> ---\n<body>": nothing escaped, trimmed or appended.
std::string frame_message(std::string_view from, std::string_view body);

}  // namespace quill
