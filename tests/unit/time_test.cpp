#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include "support/tz.h"
#include "common/time.h"

namespace quill {
namespace {

using test::with_tz;

TEST(Time, RelativeTimeTable) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {30, "30s ago"},      {59, "59s ago"},     {60, "1m ago"},      {300, "5m ago"},     {3599, "59m ago"},
        {3600, "1h ago"},     {10800, "3h ago"},   {86399, "23h ago"},  {86400, "1d ago"},   {172800, "2d ago"},
        {604799, "6d ago"},   {604800, "1w ago"},  {1209600, "2w ago"}, {2592000, "1mo ago"}, {5184000, "2mo ago"},
        {31536000, "1y ago"}, {63072000, "2y ago"}, {29 * 86400, "4w ago"}, {364 * 86400, "12mo ago"}};
    for (auto [now, want] : cases) EXPECT_EQ(relative_time(0, now), want) << now;
    EXPECT_EQ(relative_time(1000, 1000), "0s ago");
    EXPECT_EQ(relative_time(2000, 1000), "0s ago");
    EXPECT_EQ(relative_time(std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()),
              std::to_string(std::numeric_limits<std::int64_t>::max() / 31536000) + "y ago");
}

TEST(Time, TimestampLabelFollowsOffset) {
    const std::regex stamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (PST|PDT|PT))");
    with_tz("UTC0", [&] {
        EXPECT_TRUE(std::regex_match(format_timestamp(), stamp));
        EXPECT_TRUE(format_timestamp().ends_with(" PT"));
    });
    with_tz("PST8", [] { EXPECT_TRUE(format_timestamp().ends_with(" PST")); });
    with_tz("PDT7", [] { EXPECT_TRUE(format_timestamp().ends_with(" PDT")); });
}

TEST(Time, IsoForms) {
    EXPECT_EQ(format_utc_iso(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_utc_iso(1778423520), "2026-05-10T14:32:00Z");
    with_tz("CET-1CEST,M3.5.0,M10.5.0/3", [] {
        EXPECT_EQ(format_local_iso(1774791000), "2026-03-29T15:30:00+02:00");
        EXPECT_EQ(format_local_iso(1767225600), "2026-01-01T01:00:00+01:00");
    });
    with_tz("America/Los_Angeles", [] { EXPECT_EQ(format_local_iso(1767225600), "2025-12-31T16:00:00-08:00"); });
}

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
