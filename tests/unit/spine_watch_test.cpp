#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "live/spine/spine.h"
#include "live/spine/watch.h"

namespace quill::spine {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

WrapperSighting dead(const std::string& id, std::uint32_t pid) { return {id, pid, false}; }
WrapperSighting alive(const std::string& id, std::uint32_t pid) { return {id, pid, true}; }

TEST(DeathWatch, ReportsOnlyTheSamePidDeadOnTwoScansInARowAndOnlyOnce) {
    DeathWatch watch;
    EXPECT_EQ(watch.scan({dead("a-psyche", 10)}), Strings{});
    EXPECT_EQ(watch.scan({dead("a-psyche", 10)}), Strings{"a-psyche"});
    EXPECT_EQ(watch.scan({dead("a-psyche", 10)}), Strings{});  // once per death
    // Revived: alive again, then its new wrapper dies and is reported afresh.
    EXPECT_EQ(watch.scan({alive("a-psyche", 11)}), Strings{});
    EXPECT_EQ(watch.scan({dead("a-psyche", 11)}), Strings{});
    EXPECT_EQ(watch.scan({dead("a-psyche", 11)}), Strings{"a-psyche"});
}

TEST(DeathWatch, NeverReportsAMomentaryGapAHandoverOrAMissingPidFile) {
    DeathWatch watch;
    // Dead once, then alive: a gap between inner polls.
    EXPECT_EQ(watch.scan({dead("a-psyche", 10)}), Strings{});
    EXPECT_EQ(watch.scan({alive("a-psyche", 10)}), Strings{});
    EXPECT_EQ(watch.scan({dead("a-psyche", 10)}), Strings{});
    // The file names a successor: the count restarts with the new pid.
    EXPECT_EQ(watch.scan({dead("a-psyche", 12)}), Strings{});
    // No pid file: no evidence, and the count is forgotten.
    EXPECT_EQ(watch.scan({{"a-psyche", std::nullopt, false}}), Strings{});
    EXPECT_EQ(watch.scan({dead("a-psyche", 12)}), Strings{});
    // A psyche that left the scan (its ready went) is forgotten as well.
    EXPECT_EQ(watch.scan({}), Strings{});
    EXPECT_EQ(watch.scan({dead("a-psyche", 12)}), Strings{});
}

TEST(DeathWatch, TracksPsychesIndependently) {
    DeathWatch watch;
    EXPECT_EQ(watch.scan({dead("a-psyche", 1), alive("b-psyche", 2)}), Strings{});
    EXPECT_EQ(watch.scan({dead("a-psyche", 1), dead("b-psyche", 2)}), Strings{"a-psyche"});
    EXPECT_EQ(watch.scan({dead("a-psyche", 1), dead("b-psyche", 2)}), Strings{"b-psyche"});
}

TEST(RateWindow, AllowsTheLimitPerKeyWithinTheWindow) {
    RateWindow limit(3, 1h);
    const auto t0 = RateWindow::Clock::time_point{} + 100h;
    EXPECT_TRUE(limit.allow("a", t0));
    EXPECT_TRUE(limit.allow("a", t0 + 10min));
    EXPECT_TRUE(limit.allow("a", t0 + 20min));
    EXPECT_FALSE(limit.allow("a", t0 + 30min));
    EXPECT_TRUE(limit.allow("b", t0 + 30min));  // another key has its own budget
    EXPECT_FALSE(limit.allow("a", t0 + 59min));
    EXPECT_TRUE(limit.allow("a", t0 + 60min));  // the first one left the window
    EXPECT_FALSE(limit.allow("a", t0 + 61min));
}

// Why a Touch was given up, as the agents it no longer watches are told: the
// program file gone comes first (a start error would only say "no such file"),
// then the last start's error, then that it kept dying.
TEST(TouchGivenUp, TheReasonAndTheNotice) {
    const std::filesystem::path program = "/cache/1.2.3/quill";
    EXPECT_EQ(touch_lost_reason(false, program, "No such file or directory"),
              "the program file it runs from, /cache/1.2.3/quill, is gone");
    EXPECT_EQ(touch_lost_reason(true, program, "Permission denied"), "it cannot be started: Permission denied");
    EXPECT_EQ(touch_lost_reason(true, program, std::nullopt), "it died 6 times within 10 minutes");
    EXPECT_EQ(compose_unwatched_notice("alice", "sp", "it died 6 times within 10 minutes"),
              "SPINE: the Psyche of alice is no longer watched: Spine sp gave up its health check (it died 6 times "
              "within 10 minutes), so a Psyche that stops will not be revived. Run: $QUILL reboot sp");
}

}  // namespace
}  // namespace quill::spine
