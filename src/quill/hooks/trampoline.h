#pragma once
// The version trampoline of the session start. Claude Code keeps one folder per
// installed version of the plugin (<plugin folder>/<MAJOR.MINOR.PATCH>/), and a
// session runs the executable of the folder its hooks came from. When a newer
// sibling folder holds the same executable and is not marked `.orphaned_at`
// (about to be removed), the session's exports are pointed at it and its
// executable and hooks/hooks.json are copied into the running folder, so hooks
// the host still loads from here know every newer command and event. Only a
// folder, executable and manifest of this user's alone are used: the plugin
// cache may be open to others, and whatever is copied here is run as this user.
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
    // The folder or its executable belongs to another user or is writable by
    // group or others: another user could have planted it, so it is never run.
    bool foreign = false;
};

// The index of the folder to move to: a version strictly newer than `running` and
// than every earlier pick, not orphaned, not foreign, holding the executable; of
// equal versions the first listed wins. Nothing when none qualifies.
std::optional<std::size_t> choose_sibling(const Version& running, const std::vector<SiblingFolder>& siblings);

// The siblings that would be candidates but are foreign, in listing order: each
// is reported once as skipped.
std::vector<std::size_t> skipped_foreign_siblings(const Version& running, const std::vector<SiblingFolder>& siblings);

// The trampoline step; reports on standard error only.
void version_trampoline();

}  // namespace quill::hooks
