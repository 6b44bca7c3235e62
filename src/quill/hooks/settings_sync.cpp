/*
 * Keeps `env.QUILL` and `env.LIVE` in the user's settings.json equal to the executable named in
 * the session's environment file. The sync reads QUILL from that file and derives LIVE by
 * appending " live". It then resolves settings.json to a real regular file inside the home folder
 * and parses it with number texts kept. `compute_settings_update` decides whether anything
 * differs, and only then is the file replaced with its permission bits kept. Every early stop
 * after the home lookup reports a line through `say`; missing environment-file data stops
 * silently.
 */
#include "quill/hooks/settings_sync.h"

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/file_text.h"
#include "platform/env.h"
#include "quill/hooks/env_file.h"
#include "quill/hooks/file_replace.h"
#include "platform/path_text.h"
#include "quill/hooks/settings_json.h"
#include "platform/diagnostic.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A settings file larger than this is not read: no user writes one, and reading
// a planted giant would stall every session start.
constexpr std::uintmax_t kMaxSettingsBytes = 8u * 1024u * 1024u;

void say(std::string_view line) { platform::say(line); }

bool is_within(const fs::path& inner, const fs::path& outer) {
    // `lexically_relative` gives an empty path when the two paths share no root, and a path
    // starting with ".." when `inner` lies outside. So "/h/.claude/settings.json" under "/h" gives
    // ".claude/settings.json", which is inside.
    const auto rel = inner.lexically_relative(outer);
    return !rel.empty() && *rel.begin() != "..";
}

// The file to read and replace: the settings path with its links resolved, when
// that is a regular file of sane size inside the home folder.
std::optional<fs::path> settings_target(const fs::path& home, const fs::path& settings) {
    std::error_code ec;
    // `canonical` resolves links and fails on a missing file. Home is resolved too, so a home
    // reached through a link still compares correctly.
    const fs::path real = fs::canonical(settings, ec);
    if (ec) return std::nullopt;
    const fs::path real_home = fs::canonical(home, ec);
    if (ec || !is_within(real, real_home)) return std::nullopt;
    if (!fs::is_regular_file(real, ec)) return std::nullopt;
    const auto size = fs::file_size(real, ec);
    // Files over 8 MiB are refused before any byte is read.
    if (ec || size > kMaxSettingsBytes) return std::nullopt;
    return real;
}

bool matches(const ordered_json& env, const char* key, std::string_view expected) {
    const auto it = env.find(key);
    // A key holding a number, null or any non-string counts as a mismatch and is overwritten.
    return it != env.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

}  // namespace

std::optional<ordered_json> compute_settings_update(const ordered_json& current, std::string_view expected_quill,
                                                    std::string_view expected_live) {
    if (!current.is_object()) return std::nullopt;
    const auto env = current.find("env");
    const bool env_is_object = env != current.end() && env->is_object();
    // The document is left unchanged only when both keys match exactly.
    if (env_is_object && matches(*env, "QUILL", expected_quill) && matches(*env, "LIVE", expected_live))
        return std::nullopt;
    ordered_json updated = current;
    // `operator[]` on an ordered_json object appends a missing key at the end.
    ordered_json& new_env = updated["env"];  // keeps its place, or is added last
    // An `env` that is not an object, such as a string or an array, is replaced by an empty
    // object.
    if (!env_is_object) new_env = ordered_json::object();
    // QUILL is assigned before LIVE, so keys that are missing are appended in that order.
    new_env["QUILL"] = std::string(expected_quill);
    new_env["LIVE"] = std::string(expected_live);
    return updated;
}

std::optional<std::string> settings_home() {
    auto home = platform::get_env("USERPROFILE");
    if (!home) home = platform::get_env("HOME");
    if (!home || home->empty()) return std::nullopt;
    return home;
}

void sync_settings_json() {
    const auto env_file = env_file_path();
    if (!env_file) return;
    const auto env_text = read_file_text(*env_file);
    if (!env_text) return;
    const auto exe = parse_quill_from_env_file(*env_text);
    // A missing or unreadable environment file, or one without a QUILL export, ends the sync
    // without a message.
    if (!exe) return;
    const std::string expected_quill = *exe;
    // For example, exe "/opt/q/quill" expects LIVE "/opt/q/quill live".
    const std::string expected_live = expected_quill + " live";

    const auto home = settings_home();
    if (!home) return say("[quill] settings.json sync: no home dir");
    const fs::path home_dir = platform::path_from_utf8(*home);
    const fs::path settings = home_dir / ".claude" / "settings.json";
    // A link leading outside home, a non-regular file, an oversize file and an unreadable one all
    // end with the same "file missing" message.
    const auto target = settings_target(home_dir, settings);
    std::optional<std::string> text;
    if (target) text = read_utf8_file(*target);
    if (!text) return say("[quill] settings.json sync: file missing, skipping");

    auto document = parse_settings_text(*text);
    if (!document && document.error() == SettingsReadError::TooDeep)
        return say(fmt::format("[quill] settings.json sync: nested deeper than {} levels, skipping", kMaxSettingsDepth));
    // A document whose root is not an object is reported as malformed too.
    if (!document || !document->is_object()) return say("[quill] settings.json sync: malformed JSON, skipping");

    const auto updated = compute_settings_update(*document, expected_quill, expected_live);
    if (!updated) return;
    std::string printed;
    // Printing throws for a string that is not UTF-8; the exception is caught, reported and the
    // file is left as it was.
    try {
        printed = print_settings_text(*updated);
    } catch (const ordered_json::exception& e) {
        return say(fmt::format("[quill] settings.json sync: serialize failed: {}", e.what()));
    }
    std::error_code ec;
    // The existing permission bits are kept; when the file's status cannot be read, owner
    // read/write (0600) is used.
    const fs::perms perms = fs::status(*target, ec).permissions();
    if (auto written = replace_with_text(*target, printed, ec ? fs::perms(0600) : perms); !written)
        return say(fmt::format("[quill] settings.json sync: write failed: {}", written.error()));
    say(fmt::format("[quill] synced settings.json env: QUILL={} LIVE={}", expected_quill, expected_live));
}

}  // namespace quill::hooks
