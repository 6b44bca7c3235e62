#pragma once
// When the wrapper starts an echo commune on its own: Self's idle hook arms the
// sentinel `.more-done` in the psyche perch; once it is 15 minutes old the wrapper
// fires a run and retires the sentinel. Until then the next inner poll is
// shortened so the wrapper wakes when the window has passed.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/disk.h"

namespace quill::wrapper {

inline constexpr std::chrono::seconds ECHO_COMMUNE_WINDOW{900};
inline constexpr std::uint64_t SHORT_PULSE_FLOOR_SECS = 60;

struct FireDecision {
    enum class Kind { Fire, SkipNoSentinel, SkipSentinelFresh };
    Kind kind = Kind::SkipNoSentinel;
    std::chrono::seconds remaining{0};  // SkipSentinelFresh only
    bool operator==(const FireDecision&) const = default;
};
std::string to_string(const FireDecision& d);

// The file's age by its creation time; nothing when that cannot be read. A
// creation time in the future gives the largest age, so the sentinel counts as old.
std::optional<std::chrono::seconds> sentinel_age(const std::filesystem::path& path);

// The rule, on what was read: no file; an unknown age fires; otherwise by window.
FireDecision decide_fire(bool exists, std::optional<std::chrono::seconds> age, std::chrono::seconds window);
// The rule on the sentinel at `sentinel`, asked through `disk`.
FireDecision fire_decision(platform::Disk& disk, const std::filesystem::path& sentinel, std::chrono::seconds window);

// The single-shot period for a fresh sentinel: at least the floor, at most `period`
// (a short period is never lengthened by the cadence).
std::uint64_t pulse_override_for(std::chrono::seconds remaining, std::uint64_t period);

}  // namespace quill::wrapper
