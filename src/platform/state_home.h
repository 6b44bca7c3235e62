#pragma once
// Where the state directory goes when none of the Windows variables names it.
#include <filesystem>
#include <optional>

namespace quill::platform {

// POSIX: XDG_DATA_HOME/vey, else HOME/.local/share/vey (each only when set and
// not empty). Windows: nothing (LOCALAPPDATA and USERPROFILE are the only sources).
std::optional<std::filesystem::path> fallback_state_home();

}  // namespace quill::platform
