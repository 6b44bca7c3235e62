/*
 * Breaks an epoch second into calendar fields with the reentrant POSIX calls; a second that time_t
 * cannot hold yields nothing, and the local offset comes from the tm_gmtoff field that localtime_r
 * fills in.
 */
#include "platform/local_time.h"

#include <limits>

namespace quill::platform {
namespace {

// A 64-bit second outside time_t's range would wrap in the cast below, so it is refused first.
bool fits_time_t(std::int64_t epoch) {
    return epoch >= std::numeric_limits<std::time_t>::min() && epoch <= std::numeric_limits<std::time_t>::max();
}

}  // namespace

std::optional<LocalTime> local_time(std::int64_t epoch) {
    if (!fits_time_t(epoch)) return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(epoch);
    LocalTime out;
    if (localtime_r(&t, &out.tm) == nullptr) return std::nullopt;
    out.utc_offset_seconds = out.tm.tm_gmtoff;
    return out;
}

std::optional<std::tm> utc_time(std::int64_t epoch) {
    if (!fits_time_t(epoch)) return std::nullopt;
    const std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    if (gmtime_r(&t, &tm) == nullptr) return std::nullopt;
    return tm;
}

}  // namespace quill::platform
