/*
 * Checks the time helpers against fixed tables: relative "ago" labels, strict RFC 3339 parsing to
 * epoch seconds, the zoneless local form, and formatting in UTC and in the local zone.
 * Zone-dependent expectations run inside with_tz, given a POSIX TZ string or a zone name.
 * Expectations that read the current time run while a test::FixedClock is alive. So no result
 * depends on the machine's own zone or clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>

#include "support/fixed_clock.h"
#include "support/tz.h"
#include "common/time.h"

namespace quill {
namespace {

using test::with_tz;

// Each unit is floored at its boundary: 59 s stays seconds, 60 s is "1m" and 3599 s is "59m".
// Weeks last until 30 days, so 29 days (2505600 s) is "4w". Months are 30-day blocks, so 364 days
// gives 31449600 / 2592000 = 12, or "12mo", until 365 days make "1y".
TEST(Time, RelativeTimeTable) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {30, "30s ago"},      {59, "59s ago"},     {60, "1m ago"},      {300, "5m ago"},     {3599, "59m ago"},
        {3600, "1h ago"},     {10800, "3h ago"},   {86399, "23h ago"},  {86400, "1d ago"},   {172800, "2d ago"},
        {604799, "6d ago"},   {604800, "1w ago"},  {1209600, "2w ago"}, {2592000, "1mo ago"}, {5184000, "2mo ago"},
        {31536000, "1y ago"}, {63072000, "2y ago"}, {29 * 86400, "4w ago"}, {364 * 86400, "12mo ago"}};
    for (auto [now, want] : cases) EXPECT_EQ(relative_time(0, now), want) << now;
    // A zero or negative gap, as when the time lies after now, reads "0s ago".
    EXPECT_EQ(relative_time(1000, 1000), "0s ago");
    EXPECT_EQ(relative_time(2000, 1000), "0s ago");
    // The full int64 span cannot be subtracted without overflow. The expected text is the year
    // count of a gap clamped to the int64 maximum, not a wrapped negative one.
    EXPECT_EQ(relative_time(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
              std::to_string(std::numeric_limits<std::int64_t>::max() / 31536000) + "y ago");
}

// Each case yields epoch seconds or nullopt. An offset is subtracted from the wall clock, so
// "+23:59" gives 1778423520 − (23·3600 + 59·60) = 1778423520 − 86340. A second of 60 counts as 59,
// so 1778423520 + 59 = 1778423579.
TEST(Rfc3339, Table) {
    const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2026-05-10T14:32:00Z", 1778423520},
        // Offsets, either sign, and the case of the letters.
        {"2026-05-10T16:32:00+02:00", 1778423520},
        {"2026-05-10T09:02:00-05:30", 1778423520},
        {"2026-05-10T14:32:00-00:00", 1778423520},
        {"2026-05-10T14:32:00+23:59", 1778423520 - 86340},
        {"2026-05-10t14:32:00z", 1778423520},
        // A blank for the 'T'.
        {"2026-05-10 14:32:00Z", 1778423520},
        {"2026-05-10  14:32:00Z", std::nullopt},
        {"2026-05-10_14:32:00Z", std::nullopt},
        // Fractions are dropped, which is the floor before 1970 too.
        {"2026-05-10T14:32:00.999Z", 1778423520},
        {"2026-05-10T14:32:00.1+00:00", 1778423520},
        {"2026-05-10T14:32:00.123456789012Z", 1778423520},
        {"1969-12-31T23:59:59.5Z", -1},
        {"2026-05-10T14:32:00.Z", std::nullopt},
        {"2026-05-10T14:32:00,5Z", std::nullopt},
        // A leap second stays in the minute it names, in any minute.
        {"2016-12-31T23:59:60Z", 1483228799},
        {"2016-12-31T23:59:60.5Z", 1483228799},
        {"2026-05-10T14:32:60Z", 1778423579},
        {"2026-05-10T14:32:61Z", std::nullopt},
        // Calendar limits.
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2000-02-29T12:00:00Z", 951825600},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"1900-02-29T00:00:00Z", std::nullopt},
        {"2026-04-31T00:00:00Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-00-01T00:00:00Z", std::nullopt},
        {"2026-05-00T00:00:00Z", std::nullopt},
        {"2026-05-10T24:00:00Z", std::nullopt},
        {"2026-05-10T14:60:00Z", std::nullopt},
        {"2026-05-10T14:32:00+24:00", std::nullopt},
        {"2026-05-10T14:32:00+02:60", std::nullopt},
        // Field widths and zone forms.
        {"26-05-10T14:32:00Z", std::nullopt},
        {"2026-5-10T14:32:00Z", std::nullopt},
        {"+2026-05-10T14:32:00Z", std::nullopt},
        {"2026-05-10T14:32Z", std::nullopt},
        {"2026-05-10T14:32:00+0200", std::nullopt},
        {"2026-05-10T14:32:00+02", std::nullopt},
        {"2026-05-10T14:32:00+2:00", std::nullopt},
        {"2026-05-10T14:32:00", std::nullopt},
        {"2026-05-10", std::nullopt},
        // Anything before or after.
        {"2026-05-10T14:32:00Z ", std::nullopt},
        {" 2026-05-10T14:32:00Z", std::nullopt},
        {"2026-05-10T14:32:00ZZ", std::nullopt},
        {"2026-05-10T14:32:00+02:00x", std::nullopt},
        {"2026-05-10T14:32:00Z\n", std::nullopt},
        {"", std::nullopt},
        {"not-a-timestamp", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_rfc3339(text), want) << '"' << text << '"';
}

TEST(Rfc3339, LocalFormTakesOnlyTheBareWallClock) {
    const auto got = parse_local_date_time("2026-03-29T15:30:59");
    ASSERT_TRUE(got);
    EXPECT_EQ((std::array{got->year, got->month, got->day, got->hour, got->minute, got->second}),
              (std::array{2026, 3, 29, 15, 30, 59}));
    // Only the local form refuses these: a lowercase or blank separator, a leap second, any zone,
    // a fraction, a day the calendar lacks, and empty text.
    for (const char* text : {"2026-03-29t15:30:00", "2026-03-29 15:30:00", "2026-03-29T15:30:60",
                             "2026-03-29T15:30:00Z", "2026-03-29T15:30:00.5", "2026-02-29T15:30:00", ""})
        EXPECT_FALSE(parse_local_date_time(text)) << '"' << text << '"';
}

// Wall time follows TZ, while the label follows the UTC offset. −8 h prints "PST" and −7 h prints
// "PDT". Any other offset, UTC and +5:30 alike, prints "PT" beside that zone's own wall time.
TEST(Time, TimestampLabelFollowsOffset) {
    const test::FixedClock clock(1778423520);
    with_tz("UTC0", [] { EXPECT_EQ(format_timestamp(), "2026-05-10 14:32:00 PT"); });
    with_tz("PST8", [] { EXPECT_EQ(format_timestamp(), "2026-05-10 06:32:00 PST"); });
    with_tz("PDT7", [] { EXPECT_EQ(format_timestamp(), "2026-05-10 07:32:00 PDT"); });
    with_tz("America/Los_Angeles", [] { EXPECT_EQ(format_timestamp(), "2026-05-10 07:32:00 PDT"); });
    with_tz("Asia/Kolkata", [] { EXPECT_EQ(format_timestamp(), "2026-05-10 20:02:00 PT"); });
}

TEST(Time, IsoForms) {
    EXPECT_EQ(format_utc_iso(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_utc_iso(1778423520), "2026-05-10T14:32:00Z");
    // POSIX rule string: one hour east in winter and two in daylight time, so one instant prints
    // +02:00 and the other +01:00.
    with_tz("CET-1CEST,M3.5.0,M10.5.0/3", [] {
        EXPECT_EQ(format_local_iso(1774791000), "2026-03-29T15:30:00+02:00");
        EXPECT_EQ(format_local_iso(1767225600), "2026-01-01T01:00:00+01:00");
    });
    with_tz("America/Los_Angeles", [] { EXPECT_EQ(format_local_iso(1767225600), "2025-12-31T16:00:00-08:00"); });
    // local_iso_now must match format_local_iso for the fixed instant in the same zone.
    const test::FixedClock clock(1767225600);
    with_tz("America/Los_Angeles", [] { EXPECT_EQ(local_iso_now(), "2025-12-31T16:00:00-08:00"); });
}

// A wall time the zone skips and one it repeats both come back as LocalTimeAmbiguous, not as a
// guessed epoch, so callers must check the variant before std::get.
TEST(Time, LocalWallClockResolution) {
    with_tz("America/Los_Angeles", [] {
        EXPECT_EQ(std::get<std::int64_t>(local_to_epoch(2025, 12, 31, 16, 0, 0)), 1767225600);
        // 2026-03-08 02:30 never happens; 2026-11-01 01:30 happens twice.
        EXPECT_TRUE(std::holds_alternative<LocalTimeAmbiguous>(local_to_epoch(2026, 3, 8, 2, 30, 0)));
        EXPECT_TRUE(std::holds_alternative<LocalTimeAmbiguous>(local_to_epoch(2026, 11, 1, 1, 30, 0)));
        EXPECT_TRUE(std::holds_alternative<std::int64_t>(local_to_epoch(2026, 11, 1, 3, 30, 0)));
    });
    with_tz("UTC0", [] { EXPECT_EQ(std::get<std::int64_t>(local_to_epoch(1970, 1, 1, 0, 0, 1)), 1); });
}

}  // namespace
}  // namespace quill
