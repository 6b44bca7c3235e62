#pragma once
// Time texts: the local stamp people read, ages, and local ISO-8601 forms.
// Stored times are whole seconds since the Unix epoch.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace quill {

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

// A local wall-clock time placed in the local zone: its epoch when it occurs
// exactly once; Ambiguous when it occurs twice or never (a DST change).
struct LocalTimeAmbiguous {};
using LocalResolve = std::variant<std::int64_t, LocalTimeAmbiguous>;
LocalResolve local_to_epoch(int year, int month, int day, int hour, int minute, int second);

}  // namespace quill
