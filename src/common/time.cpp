/*
 * Reads the wall clock, formats instants as local, UTC and relative text, and parses timestamps
 * strictly. Both parsers share parse_civil and fixed_digits. parse_rfc3339 computes epoch seconds
 * itself through days_from_civil, so the C library's time zone plays no part in it. Local readings
 * go through platform::local_time, and local_to_epoch also relies on mktime.
 */
#include "common/time.h"

#include <ctime>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "common/stop.h"
#include "platform/clock.h"
#include "platform/local_time.h"

namespace quill {

std::int64_t now_epoch_secs() {
    const std::int64_t secs = platform::wall_epoch_seconds();
    if (secs < 0) stop("System clock before UNIX epoch");
    return secs;
}

namespace {

std::string format_tm(const std::tm& tm, const char* pattern) {
    char buf[64];
    // strftime returns 0 when the text does not fit in the 64-byte buffer, and then the result is
    // empty.
    const std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

// "+HH:MM" / "-HH:MM" of an offset in seconds east of UTC.
std::string offset_text(long gmtoff) {
    const char sign = gmtoff < 0 ? '-' : '+';
    const long abs = gmtoff < 0 ? -gmtoff : gmtoff;
    // Leftover seconds are dropped: -25200 gives "-07:00", and 19800 gives "+05:30".
    return fmt::format("{}{:02}:{:02}", sign, abs / 3600, (abs % 3600) / 60);
}

// Days from 1970-01-01 to a proleptic Gregorian date (negative before it).
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
    // Counting the year from March puts the leap day last. For 1970-01-01: y=1969, era=4, yoe=369,
    // doy=306, doe=135080, and 4*146097 + 135080 - 719468 = 0.
    const std::int64_t y = year - (month <= 2 ? 1 : 0);
    // Subtracting 399 first makes the division round down for negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(std::int64_t y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// Exactly `n` ASCII digits at `pos`.
std::optional<int> fixed_digits(std::string_view s, std::size_t pos, std::size_t n) {
    // Testing pos > size first keeps size - pos from wrapping around.
    if (pos > s.size() || s.size() - pos < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// "YYYY-MM-DD?HH:MM:SS" at the start of `s`, where `?` is one of `separators`;
// every field checked against the calendar. `max_second` is 60 where a leap
// second may be written.
std::optional<CivilTime> parse_civil(std::string_view s, std::string_view separators, int max_second) {
    // The layout is fixed, so each separator is checked at its position; text past the 19th
    // character is left to the caller.
    if (s.size() < 19 || s[4] != '-' || s[7] != '-' || separators.find(s[10]) == std::string_view::npos ||
        s[13] != ':' || s[16] != ':')
        return std::nullopt;
    const auto y = fixed_digits(s, 0, 4), mo = fixed_digits(s, 5, 2), d = fixed_digits(s, 8, 2),
               h = fixed_digits(s, 11, 2), mi = fixed_digits(s, 14, 2), se = fixed_digits(s, 17, 2);
    if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
    // days_in_month lets February 29 through only in a leap year. Hours need no lower bound
    // because the digits are never negative.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > days_in_month(*y, *mo) || *h > 23 || *mi > 59 || *se > max_second)
        return std::nullopt;
    return CivilTime{*y, *mo, *d, *h, *mi, *se};
}

bool same_wall_clock(const std::tm& tm, int year, int month, int day, int hour, int minute, int second) {
    return tm.tm_year == year - 1900 && tm.tm_mon == month - 1 && tm.tm_mday == day && tm.tm_hour == hour &&
           tm.tm_min == minute && tm.tm_sec == second;
}

}  // namespace

std::string format_timestamp() {
    // When local_time fails, a default LocalTime is used, and its zero offset gets the label "PT".
    const auto local = platform::local_time(platform::wall_epoch_seconds()).value_or(platform::LocalTime{});
    const long offset = local.utc_offset_seconds;
    // The label is chosen only from the offset: -28800 is PST, -25200 is PDT, and any other offset
    // prints "PT".
    const char* label = offset == -28800 ? "PST" : offset == -25200 ? "PDT" : "PT";
    return format_tm(local.tm, "%Y-%m-%d %H:%M:%S") + " " + label;
}

std::string relative_time(std::int64_t then, std::int64_t now) {
    // The difference may not fit 64 bits (then = min, now = max): hold it at the edge.
    const __int128 wide = static_cast<__int128>(now) - then;
    // Clamped to 0 when `then` is later than `now`, so a future time reads "0s ago".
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
    // The first row whose bound exceeds delta wins: 7200 is not below 3600 but is below 86400,
    // giving 7200/3600 = "2h ago". A month counts as 30 days.
    for (const auto& row : kRows)
        if (delta < row.below) return fmt::format("{}{} ago", delta / row.divisor, row.unit);
    // A year counts as 365 days.
    return fmt::format("{}y ago", delta / 31536000);
}

std::optional<std::string> format_local_iso(std::int64_t epoch) {
    const auto local = platform::local_time(epoch);
    if (!local) return std::nullopt;
    return format_tm(local->tm, "%Y-%m-%dT%H:%M:%S") + offset_text(local->utc_offset_seconds);
}

std::string local_iso_now() { return format_local_iso(platform::wall_epoch_seconds()).value_or(""); }

std::string format_utc_iso(std::int64_t epoch) {
    const auto tm = platform::utc_time(epoch);
    // When utc_time fails, the text of the epoch itself is returned.
    if (!tm) return "1970-01-01T00:00:00Z";
    return format_tm(*tm, "%Y-%m-%dT%H:%M:%SZ");
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
    // The date and time may be split by 'T', 't' or a space, and a leap second is accepted.
    auto civil = parse_civil(s, "Tt ", 60);
    if (!civil) return std::nullopt;
    // POSIX time has no room for a leap second: it stays in the minute it names.
    if (civil->second == 60) civil->second = 59;
    std::size_t pos = 19;
    // Fraction digits are skipped, not used; a '.' followed by no digit is refused.
    if (pos < s.size() && s[pos] == '.') {
        const std::size_t first = ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
        if (pos == first) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const auto oh = fixed_digits(s, pos + 1, 2), om = fixed_digits(s, pos + 4, 2);
        // om can only succeed when s has at least pos+6 characters, so reading s[pos+3] after it
        // stays in bounds.
        if (!oh || !om || s[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
        // The offset is subtracted from the wall time, so 10:00+02:00 yields 08:00 UTC.
        offset = (s[pos] == '-' ? -1 : 1) * (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    return days_from_civil(civil->year, civil->month, civil->day) * 86400 + std::int64_t{civil->hour} * 3600 +
           std::int64_t{civil->minute} * 60 + civil->second - offset;
}

std::optional<CivilTime> parse_local_date_time(std::string_view s) {
    // Exactly 19 characters with 'T' only, and no leap second.
    if (s.size() != 19) return std::nullopt;
    return parse_civil(s, "T", 59);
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
        // mktime normalizes tm in place. -1 is also a real instant, one second before the epoch,
        // so it counts as failure only when the normalized fields differ from the request.
        if (t == static_cast<std::time_t>(-1) && !same_wall_clock(tm, year, month, day, hour, minute, second)) continue;
        const auto back = platform::local_time(static_cast<std::int64_t>(t));
        // Reading the result back rejects a time in a gap, which mktime shifts into another hour.
        // In a repeated hour, both isdst tries read back and give two distinct instants.
        if (back && same_wall_clock(back->tm, year, month, day, hour, minute, second))
            matches.insert(static_cast<std::int64_t>(t));
    }
    // The set merges the two tries when they land on the same instant.
    if (matches.size() == 1) return *matches.begin();
    return LocalTimeAmbiguous{};
}

}  // namespace quill
