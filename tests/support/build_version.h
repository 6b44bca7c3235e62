#pragma once
// The version this build was made as, from the one place that names it: the
// project's VERSION in CMakeLists.txt, which reaches every target as QUILL_VERSION.
// Tests take versions from here, so that raising the project's version breaks none.
#include <string>

#include "common/handoff.h"

namespace quill::test {

inline std::string build_version() { return QUILL_VERSION; }

// A version one patch above the build's own: an install of it is an update, and the
// build's executable hands over to it.
inline std::string version_above_build() {
    const auto own = handoff::parse_version(QUILL_VERSION);
    if (!own) return "0.0.0";
    return std::to_string((*own)[0]) + "." + std::to_string((*own)[1]) + "." + std::to_string((*own)[2] + 1);
}

}  // namespace quill::test
