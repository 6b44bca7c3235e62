/*
 * Environment-based lookups of the state home and the Claude projects folder, plus small helpers:
 * an atomic file write, a project-path encoding, unique stamps, epoch seconds and forward-slash
 * path text. Each lookup tries its sources in a fixed order. The required lookups call stop() when
 * no source is usable.
 */
#include "common/roost.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/state_dir.h"
#include "common/stop.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/disk.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/safe_file.h"
#include "platform/state_home.h"
#include "platform/utf8.h"

namespace quill {

namespace {

using platform::get_env_nonempty;


}  // namespace

// The order is a non-empty LOCALAPPDATA, then USERPROFILE when it is valid UTF-8, then the
// platform fallback; with none of them the run stops.
fs::path platform_default() {
    if (auto local = get_env_nonempty("LOCALAPPDATA")) return platform::path_from_utf8(*local) / "vey";
    if (auto profile = platform::get_env("USERPROFILE"); profile && utf8::is_valid(*profile))
        return platform::path_from_utf8(*profile) / "AppData" / "Local" / "vey";
    if (auto fallback = platform::fallback_state_home()) return *fallback;
    stop("LOCALAPPDATA or USERPROFILE must be set on Windows");
}

std::expected<void, std::string> atomic_write_string(const fs::path& target, std::string_view text) {
    // A target without a file name names a folder: the record goes in it as "epoch".
    const fs::path final_target = target.filename().empty() ? target / "epoch" : target;
    // The write goes through the system disk's replace, and a failure is handed back as its
    // message text.
    if (auto r = platform::system_disk().replace(final_target, text); !r) return std::unexpected(r.error().message);
    return {};
}

fs::path userprofile_or_panic() {
    // USERPROFILE is used as soon as it is set; otherwise a non-empty HOME is used, and with
    // neither the run stops.
    if (auto profile = platform::get_env("USERPROFILE")) return platform::path_from_utf8(*profile);
    if (auto home = get_env_nonempty("HOME")) return platform::path_from_utf8(*home);
    stop("USERPROFILE must be set on Windows when CLAUDE_CONFIG_DIR unset");
}

std::optional<std::string> claude_home_text() {
    // Nothing is returned when neither variable is set and non-empty.
    if (auto profile = get_env_nonempty("USERPROFILE")) return profile;
    return get_env_nonempty("HOME");
}

fs::path claude_projects_root() {
    // A non-empty CLAUDE_CONFIG_DIR takes precedence over the home folder.
    if (auto dir = get_env_nonempty("CLAUDE_CONFIG_DIR")) return platform::path_from_utf8(*dir) / "projects";
    return userprofile_or_panic() / ".claude" / "projects";
}

// Every byte except ASCII letters, digits and '-' becomes '-'. For example, "C:\Users\a.b" gives
// "C--Users-a-b". The lossy conversion runs first, so invalid bytes also count as one character.
std::string encode_project_path(const fs::path& p) {
    const std::string text = utf8::lossy(p.string());
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
            out += keep ? static_cast<char>(c) : '-';
            ++i;
            continue;
        }
        // One dash per non-ASCII scalar value: skip its continuation bytes.
        out += '-';
        ++i;
        while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

std::string unique_stamp() {
    const auto since = platform::wall_now().time_since_epoch();
    // A clock before the epoch would give a negative count, so the run stops instead.
    if (since.count() < 0) stop("System clock before UNIX epoch");
    // Never the same number twice in one process, even when the clock stands
    // still (a coarse clock, or one fixed by a test) or steps back.
    static std::atomic<std::int64_t> last{0};
    const std::int64_t read = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    std::int64_t seen = last.load();
    std::int64_t nanos = 0;
    do {
        // A clock reading no later than the last stamp is pushed one past it. A reading of 100
        // after 100 yields 101. The pid then sets apart stamps from different processes.
        nanos = read > seen ? read : seen + 1;
    } while (!last.compare_exchange_weak(seen, nanos));
    return fmt::format("{}-{}", nanos, platform::current_pid());
}

std::uint64_t now_epoch_or_zero() {
    const std::int64_t secs = platform::wall_epoch_seconds();
    // A clock before the epoch reads as 0.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

namespace roost {

fs::path has_messages_marker(const fs::path& perch_folder) {
    return StateDir::in_perch(perch_folder, StateDir::PerchFile::HasMessages);
}

std::string to_forward_slash(const fs::path& p) {
    std::string text = utf8::lossy(p.string());
    for (char& c : text)
        if (c == '\\') c = '/';
    // After the slash swap, a "\\?\" long-path prefix shows as "//?/" and is dropped, so
    // "\\?\C:\x" becomes "C:/x".
    if (text.starts_with("//?/")) text.erase(0, 4);
    return text;
}

}  // namespace roost
}  // namespace quill
