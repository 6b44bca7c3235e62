#pragma once
// Hand-over to a newer installed version: Claude Code installs an update in a
// folder of its own while the old executable's long-lived processes (a streaming
// poll, a psyche wrapper) keep running; these helpers find the newer executable
// and start it.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace quill::handoff {

// Environment names shared by processes of different versions: never change them.
inline constexpr std::string_view WRAPPER_HANDOFF_ENV = "VEY_WRAPPER_HANDOFF";   // successor wrapper: "1"
inline constexpr std::string_view UNDER_WRAPPER_ENV = "QUILL_UNDER_WRAPPER";     // wrapper's inner poll: "1"
inline constexpr std::string_view HANDOFF_CHILD_ENV = "QUILL_HANDOFF_CHILD";     // re-executed poll
inline constexpr std::string_view TRAMPOLINE_GUARD_ENV = "VEY_TRAMPOLINE_GUARD";
// The wrapper's inner poll while its wrapper stays on its own version after a
// handoff that failed: "1". The poll then neither hands over nor defers, so the
// psyche is served instead of deferring again at once.
inline constexpr std::string_view HANDOFF_HELD_ENV = "QUILL_HANDOFF_HELD";

// The plugin's key in Claude Code's installed-plugins manifest.
inline constexpr std::string_view PLUGIN_KEY = "vey@tessel";

// A plugin version, major, minor and patch, compared in that order as numbers
// (1.10.0 is newer than 1.9.9).
using Version = std::array<std::uint32_t, 3>;

// Exactly three '.'-separated unsigned 32-bit decimals (digits, at most one
// leading '+', leading zeros allowed).
std::optional<Version> parse_version(std::string_view text);

// The one rule for moving to another installed version: only to one strictly
// newer than the running one, and never to the running file itself. Without
// either version there is no telling, and nothing moves.
bool should_hand_over(const std::optional<Version>& installed, const std::optional<Version>& own, bool same_file);

// An install as a failed handoff's back-off tells installs apart: its path and its
// file's size and time, so one replaced or mended since it failed is tried at once.
std::string install_identity(const std::filesystem::path& executable);

// After a handoff to an install failed, the process stays on its own version this
// long before it tries that same install again: the first wait, then twice the one
// before, at most the longest.
inline constexpr std::chrono::seconds HANDOFF_BACKOFF_FIRST{60};
inline constexpr std::chrono::seconds HANDOFF_BACKOFF_LONGEST{3600};
std::chrono::seconds next_handoff_backoff(std::optional<std::chrono::seconds> previous);

// The version of a plugin version folder: its name, when the name is a version
// and the folder holds .claude-plugin/plugin.json (the host names each version's
// folder after the version in that manifest); nothing for any other folder.
std::optional<Version> plugin_folder_version(const std::filesystem::path& folder);

// The version of the running executable: that of the plugin version folder it
// lies in, else the version it was built as. The same binary copied into the
// folders 1.10.5 and 1.10.6 is thus two versions, and the older copy moves to
// the newer one but never back.
std::optional<Version> own_version(const std::filesystem::path& own_executable);

// True when both paths name the same file: equal component by component (separator
// runs, a trailing separator and non-leading "." do not count; letter case does),
// without touching the file system; else when both resolve (links followed) to the
// same canonical path. A path that does not resolve matches only itself.
bool is_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The purely lexical part of is_same_file.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// manifest["plugins"]["vey@tessel"][0]["installPath"] when every step has the
// expected shape; nothing otherwise. Later installations are never looked at.
std::optional<std::string> extract_install_path(const nlohmann::json& manifest);

// manifest["plugins"]["vey@tessel"][0]["version"] when every step has the
// expected shape; nothing otherwise.
std::optional<std::string> extract_install_version(const nlohmann::json& manifest);

// Where Claude Code keeps its installed-plugins manifest, from the values of
// CLAUDE_CONFIG_DIR and the user's profile folder (claude_home_text: USERPROFILE,
// else HOME): <config>/plugins/installed_plugins.json when the config folder is
// given and not empty, else <home>/.claude/plugins/installed_plugins.json;
// nothing when neither is usable.
std::optional<std::filesystem::path> manifest_path(const std::optional<std::string>& claude_config_dir,
                                                   const std::optional<std::string>& home);

// The installed executable named by the manifest's text: <installPath>/quill
// ("quill.exe" on Windows). Nothing when the text is not a manifest of the expected
// shape or the install path is not absolute (a relative one would resolve against
// whatever folder the process happens to run in).
std::optional<std::filesystem::path> candidate_executable(std::string_view manifest_text);

// The installed version named by the manifest's text: the version of the install
// folder (plugin_folder_version), else the installation's "version" entry.
std::optional<Version> candidate_version(std::string_view manifest_text);

// The newer installed executable to hand over to: the manifest's candidate when it
// exists, is a regular file with an execute bit, is not the running executable
// and is of a strictly newer version (should_hand_over). Nothing when the manifest
// cannot be found, read or understood, or when the running executable's own path
// cannot be told.
std::optional<std::filesystem::path> handoff_available();

// How a program run in the caller's place ended.
struct ProgramEnd {
    int exit_code = 0;     // 128+N for a signal
    bool crashed = false;  // it died of a fault of its own: a crash signal, an exception status
    int signal = 0;        // POSIX: the signal it died of, 0 when it exited
};

// Runs `program` with `args`, the caller's standard streams and the caller's
// environment with each override applied by name, and waits for it. Returns how
// the child ended, or the text saying why it could not be started.
std::expected<ProgramEnd, std::string> spawn_and_wait_inherit_stdio(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& overrides);

}  // namespace quill::handoff
