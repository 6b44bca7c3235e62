#pragma once
// The version trampoline of the session start. Claude Code keeps one folder per
// installed version of the plugin (<plugin folder>/<MAJOR.MINOR.PATCH>/), and a
// session runs the executable of the folder its hooks came from. When a newer
// sibling folder holds the same executable and is not marked `.orphaned_at`
// (about to be removed), the session's exports are pointed at it and its
// executable and hooks/hooks.json are copied into the running folder, so hooks
// the host still loads from here know every newer command and event.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/handoff.h"

namespace quill::hooks {

// Versions are read and compared as every version handoff does.
using handoff::Version;
using handoff::parse_version;

struct SiblingFolder {
    std::string name;
    bool orphaned = false;  // holds `.orphaned_at`
    bool has_executable = false;
};

// The index of the folder to move to: a version strictly newer than `running` and
// than every earlier pick, not orphaned, holding the executable; of equal
// versions the first listed wins. Nothing when none qualifies.
std::optional<std::size_t> choose_sibling(const Version& running, const std::vector<SiblingFolder>& siblings);

// The trampoline step; reports on standard error only.
void version_trampoline();

}  // namespace quill::hooks
