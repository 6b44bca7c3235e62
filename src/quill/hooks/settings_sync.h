#pragma once
// Mirrors the session's `QUILL` export into Claude Code's user settings
// (`<home>/.claude/settings.json`, root key `env`, keys `QUILL` and `LIVE`), so that
// tools which do not read the environment file see the same executable. The
// environment file is the authority; settings.json is rewritten only on drift,
// every number and every value it does not own written back as it was read, and
// a file nested too deeply for any person to write is left alone.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quill::hooks {

// The drift check: the new document when `env.QUILL` / `env.LIVE` differ from the
// expected texts (every other key keeping its value and place; a missing `env`
// added last, missing `QUILL`/`LIVE` added at the end of `env`, QUILL first);
// nothing when the root is no object or nothing differs. `current` is not changed.
std::optional<nlohmann::ordered_json> compute_settings_update(const nlohmann::ordered_json& current,
                                                              std::string_view expected_quill,
                                                              std::string_view expected_live);

// USERPROFILE when it is set (even empty), else HOME; nothing when that is empty or unset.
std::optional<std::string> settings_home();

// The sync step of the session start; reports on standard error only.
void sync_settings_json();

}  // namespace quill::hooks
