#include "common/time.h"

#include <ctime>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "platform/local_time.h"

namespace quill {
namespace {

std::string format_tm(const std::tm& tm, const char* pattern) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// "+HH:MM" / "-HH:MM" of an offset in seconds east of UTC.
std::string offset_text(long gmtoff) {
    const char sign = gmtoff < 0 ? '-' : '+';
    const long abs = gmtoff < 0 ? -gmtoff : gmtoff;
    return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
}

bool same_wall_clock(const std::tm& tm, int year, int month, int day, int hour, int minute, int second) {
    return tm.tm_year == year - 1900 && tm.tm_mon == month - 1 && tm.tm_mday == day && tm.tm_hour == hour &&
           tm.tm_min == minute && tm.tm_sec == second;
}

}  // namespace

std::string format_timestamp() {
    const auto local = platform::local_time(static_cast<std::int64_t>(std::time(nullptr))).value_or(platform::LocalTime{});
    const long offset = local.utc_offset_seconds;
    const char* label = offset == -28800 ? "PST" : offset == -25200 ? "PDT" : "PT";
    return format_tm(local.tm, "%Y-%m-%d %H:%M:%S") + " " + label;
}

std::string relative_time(std::int64_t then, std::int64_t now) {
    // The difference may not fit 64 bits (then = min, now = max): hold it at the edge.
    const __int128 wide = static_cast<__int128>(now) - then;
    std::int64_t delta = wide > std::numeric_limits<std::int64_t>::max() ? std::numeric_limits<std::int64_t>::max()
                         : wide < 0                                     ? 0
                                                                        : static_cast<std::int64_t>(wide);
    struct Row {
        std::int64_t below;
        std::int64_t divisor;
        const char* unit;
    };
    static constexpr Row kRows[] = {{60, 1, "s"},           {3600, 60, "m"},         {86400, 3600, "h"},
                                    {604800, 86400, "d"},   {2592000, 604800, "w"},  {31536000, 2592000, "mo"}};
    for (const auto& row : kRows)
        if (delta < row.below) return fmt::format("{}{} ago", delta / row.divisor, row.unit);
    return fmt::format("{}y ago", delta / 31536000);
}

std::optional<std::string> format_local_iso(std::int64_t epoch) {
    const auto local = platform::local_time(epoch);
    if (!local) return std::nullopt;
    return format_tm(local->tm, "%Y-%m-%dT%H:%M:%S") + offset_text(local->utc_offset_seconds);
}

std::string local_iso_now() { return format_local_iso(static_cast<std::int64_t>(std::time(nullptr))).value_or(""); }

std::string format_utc_iso(std::int64_t epoch) {
    const auto tm = platform::utc_time(epoch);
    if (!tm) return "1970-01-01T00:00:00Z";
    return format_tm(*tm, "%Y-%m-%dT%H:%M:%SZ");
}

LocalResolve local_to_epoch(int year, int month, int day, int hour, int minute, int second) {
    // Try the wall-clock time as standard and as daylight time; keep every
    // instant whose local reading is exactly that wall-clock time. One match is
    // an answer; none (a gap) or two (a repeated hour) is ambiguous.
    std::set<std::int64_t> matches;
    for (int isdst : {0, 1}) {
        std::tm tm{};
        tm.tm_year = year - 1900;
        tm.tm_mon = month - 1;
        tm.tm_mday = day;
        tm.tm_hour = hour;
        tm.tm_min = minute;
        tm.tm_sec = second;
        tm.tm_isdst = isdst;
        const std::time_t t = std::mktime(&tm);
        if (t == static_cast<std::time_t>(-1) && !same_wall_clock(tm, year, month, day, hour, minute, second)) continue;
        const auto back = platform::local_time(static_cast<std::int64_t>(t));
        if (back && same_wall_clock(back->tm, year, month, day, hour, minute, second))
            matches.insert(static_cast<std::int64_t>(t));
    }
    if (matches.size() == 1) return *matches.begin();
    return LocalTimeAmbiguous{};
}

}  // namespace quill
