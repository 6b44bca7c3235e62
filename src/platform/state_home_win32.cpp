/*
 * Windows has no fallback location, so this always returns an empty optional.
 */
#include "platform/state_home.h"

namespace quill::platform {

std::optional<std::filesystem::path> fallback_state_home() { return std::nullopt; }

}  // namespace quill::platform
