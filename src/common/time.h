#pragma once
// Time texts: the local stamp people read, ages, local ISO-8601 forms, and the
// one reader of the date-time texts the program takes in.
// Stored times are whole seconds since the Unix epoch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quill {

// The present in whole seconds since 1970 (every stored time and every age is
// counted from it). A clock before 1970 stops the process with "System clock
// before UNIX epoch".
std::int64_t now_epoch_secs();

// Local "%Y-%m-%d %H:%M:%S" + " PST" / " PDT" / " PT" (by the local UTC offset:
// exactly -8 h, exactly -7 h, anything else).
std::string format_timestamp();

// "{}s ago" ... "{}y ago" of `then` seen at `now` (30-day months, 365-day years).
std::string relative_time(std::int64_t then, std::int64_t now);

// Local "%Y-%m-%dT%H:%M:%S%:z" of an epoch second, e.g. "2026-03-29T15:30:00+02:00";
// nothing when the platform cannot represent the instant.
std::optional<std::string> format_local_iso(std::int64_t epoch);
// The same for the present second.
std::string local_iso_now();

// UTC "%Y-%m-%dT%H:%M:%SZ" of an epoch second.
std::string format_utc_iso(std::int64_t epoch);

// Epoch seconds of an RFC 3339 date-time; the one reader for every such text the
// program takes in (recorded last-active times, transcript stamps, alarm times):
//   "YYYY-MM-DD", then 'T', 't' or one blank (RFC 3339 lets a blank stand for
//   readability), then "HH:MM:SS", an optional '.' and one or more digits, then
//   'Z', 'z', "+HH:MM" or "-HH:MM" (offset hours 00-23, minutes 00-59), and
//   nothing after it.
// Fields are range-checked, the day against its month (leap years included).
// The fraction is dropped: the result is the second in which the instant lies,
// also before 1970. A leap second ":60" is taken in any minute and counts as
// ":59" of that minute, so the result never leaves the minute, day or year the
// text names. Nothing for any other text, the empty text included.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// A calendar date and wall-clock time with no zone.
struct CivilTime {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};
// The whole text in the local form "YYYY-MM-DDTHH:MM:SS": capital 'T', no
// fraction, no zone, no leap second; fields range-checked as above.
std::optional<CivilTime> parse_local_date_time(std::string_view text);

// A local wall-clock time placed in the local zone: its epoch when it occurs
// exactly once; Ambiguous when it occurs twice or never (a DST change).
struct LocalTimeAmbiguous {};
using LocalResolve = std::variant<std::int64_t, LocalTimeAmbiguous>;
LocalResolve local_to_epoch(int year, int month, int day, int hour, int minute, int second);

}  // namespace quill
