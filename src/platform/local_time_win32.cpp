#include <ctime>

#include "platform/local_time.h"

namespace quill::platform {

std::optional<LocalTime> local_time(std::int64_t epoch) {
    const __time64_t t = epoch;
    LocalTime out;
    if (::_localtime64_s(&out.tm, &t) != 0) return std::nullopt;
    // The offset is what the local breakdown reads as UTC, less the instant.
    std::tm as_utc = out.tm;
    const __time64_t wall = ::_mkgmtime64(&as_utc);
    if (wall == -1) return std::nullopt;
    out.utc_offset_seconds = static_cast<long>(wall - t);
    return out;
}

std::optional<std::tm> utc_time(std::int64_t epoch) {
    const __time64_t t = epoch;
    std::tm tm{};
    if (::_gmtime64_s(&tm, &t) != 0) return std::nullopt;
    return tm;
}

}  // namespace quill::platform
