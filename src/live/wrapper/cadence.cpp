/*
 * Decides whether the wrapper fires a pulse from a sentinel file's presence and age, and how long
 * a shortened pulse should be. fire_decision checks that the sentinel exists and asks sentinel_age
 * only for an existing one. decide_fire then turns the presence and age into the decision, which
 * to_string renders as text.
 */
#include "live/wrapper/cadence.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>

#include "platform/clock.h"
#include "platform/file_times.h"

namespace quill::wrapper {

std::string to_string(const FireDecision& d) {
    switch (d.kind) {
        case FireDecision::Kind::Fire: return "Fire";
        case FireDecision::Kind::SkipNoSentinel: return "SkipNoSentinel";
        case FireDecision::Kind::SkipSentinelFresh:
            return fmt::format("SkipSentinelFresh {{ remaining: {}s }}", d.remaining.count());
    }
    return "?";
}

std::optional<std::chrono::seconds> sentinel_age(const std::filesystem::path& path) {
    const auto born = platform::file_creation_epoch(path);
    if (!born) return std::nullopt;
    const std::int64_t now = platform::wall_epoch_seconds();
    // A creation time ahead of the wall clock counts as the largest age, so the decision is to
    // fire rather than wait.
    if (*born > now) return std::chrono::seconds(std::numeric_limits<std::chrono::seconds::rep>::max());
    return std::chrono::seconds(now - *born);
}

FireDecision decide_fire(bool exists, std::optional<std::chrono::seconds> age, std::chrono::seconds window) {
    if (!exists) return {FireDecision::Kind::SkipNoSentinel, {}};
    // An age that cannot be read fires too, as does one equal to the window.
    if (!age || *age >= window) return {FireDecision::Kind::Fire, {}};
    // With a window of 300 s and an age of 120 s, the skip reports 180 s remaining.
    return {FireDecision::Kind::SkipSentinelFresh, window - *age};
}

FireDecision fire_decision(platform::Disk& disk, const std::filesystem::path& sentinel, std::chrono::seconds window) {
    const bool exists = disk.exists(sentinel);
    return decide_fire(exists, exists ? sentinel_age(sentinel) : std::nullopt, window);
}

std::uint64_t pulse_override_for(std::chrono::seconds remaining, std::uint64_t period) {
    const std::uint64_t rem = remaining.count() > 0 ? static_cast<std::uint64_t>(remaining.count()) : 0;
    // A negative remainder counts as 0, the result is raised to SHORT_PULSE_FLOOR_SECS, and then
    // capped at the period, which counts as 1 when it is 0. Because the cap comes last, a period
    // below the floor wins over it.
    return std::min(std::max(rem, SHORT_PULSE_FLOOR_SECS), std::max<std::uint64_t>(period, 1));
}

}  // namespace quill::wrapper
