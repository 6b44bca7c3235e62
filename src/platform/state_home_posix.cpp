/*
 * For HOME=/home/u and an unset XDG_DATA_HOME, the result is /home/u/.local/share/vey; with
 * neither variable set, there is no fallback.
 */
#include "platform/state_home.h"

#include "platform/env.h"

namespace quill::platform {

std::optional<std::filesystem::path> fallback_state_home() {
    if (auto xdg = get_env_nonempty("XDG_DATA_HOME")) return std::filesystem::path(*xdg) / "vey";
    if (auto home = get_env_nonempty("HOME")) return std::filesystem::path(*home) / ".local" / "share" / "vey";
    return std::nullopt;
}

}  // namespace quill::platform
