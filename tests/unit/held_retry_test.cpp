#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <optional>
#include <vector>

#include "platform/held_retry.h"

namespace quill::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// One wait asked for: after how many refusals, how long since the first try,
// and the wait wanted (none: give up).
struct Asked {
    int refusals;
    milliseconds elapsed;
    std::optional<milliseconds> wait;
};

TEST(HeldRetry, EachWaitGrowsByAStepUpToTheLongestAndNeverPastTheBudget) {
    const Asked cases[] = {
        {1, 0ms, 25ms},           // the first wait is one step
        {2, 60ms, 50ms},          // one step longer each refusal
        {3, 200ms, 50ms},         // capped: a holder that lets go is met soon after
        {400, 9000ms, 50ms},      // however many refusals before
        {INT_MAX, 1000ms, 50ms},  // and a count past any real one does not overflow
        {7, 9990ms, 10ms},        // the last wait ends at the budget
        {7, 9999ms, 1ms},
        {7, 10'000ms, std::nullopt},  // the budget spent: give up with the last refusal
        {1, 12'000ms, std::nullopt},  // a try that itself ran past it too
        {0, 0ms, std::nullopt},       // no refusal, nothing to wait for
    };
    for (const auto& c : cases)
        EXPECT_EQ(held_retry_wait(c.refusals, c.elapsed), c.wait)
            << c.refusals << " refusals after " << c.elapsed.count() << " ms";
}

// Tries that take no time, waited as the schedule says: the tries go on for the
// whole budget, far past the one and a half seconds a loaded machine's reader
// outlasted, and the last is made as the budget ends.
TEST(HeldRetry, TriesGoOnForTheWholeBudgetAndEndAtIt) {
    for (const HeldRetry schedule : {HeldRetry{}, HeldRetry{10ms, 30ms, 100ms}}) {
        milliseconds elapsed{0};
        std::vector<milliseconds> waits;
        for (int refusals = 1;; ++refusals) {
            const auto wait = held_retry_wait(refusals, elapsed, schedule);
            if (!wait) break;
            ASSERT_GT(*wait, 0ms);
            ASSERT_LE(*wait, schedule.longest);
            waits.push_back(*wait);
            elapsed += *wait;
            ASSERT_LE(elapsed, schedule.budget);
        }
        EXPECT_EQ(elapsed, schedule.budget);
        ASSERT_GE(waits.size(), 2u);
        EXPECT_EQ(waits[0], schedule.step);
        EXPECT_EQ(waits[1], std::min(2 * schedule.step, schedule.longest));
        // A holder that lets go at any moment of the budget is met within the longest wait.
        EXPECT_GE(waits.size(), static_cast<std::size_t>(schedule.budget / schedule.longest));
    }
}

// Only a refusal that another holder's letting go ends is waited out: a sharing
// violation, a folder that holds only removed files still read, and access denied
// to a file that is not marked read-only (one being deleted, or run by another
// process). A read-only mark, and the file this very process runs from (which the
// version trampoline's backfill copies over, expecting it to fail), refuse for
// good, whatever the system called the refusal: tried once.
TEST(HeldRetry, OnlyARefusalAnotherHolderCanEndIsWaitedOut) {
    struct Case {
        Refusal refusal;
        bool read_only, own_executable, waited;
    };
    const Case cases[] = {
        {Refusal::SharingViolation, false, false, true},
        {Refusal::SharingViolation, true, false, true},  // the holder first; the mark is met after
        {Refusal::RemovedFilesLeft, false, false, true},
        {Refusal::AccessDenied, false, false, true},
        {Refusal::AccessDenied, true, false, false},
        {Refusal::AccessDenied, false, true, false},
        {Refusal::AccessDenied, true, true, false},
        {Refusal::SharingViolation, false, true, false},
        {Refusal::RemovedFilesLeft, false, true, false},
        {Refusal::Other, false, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal_may_end({c.refusal, c.read_only, c.own_executable}), c.waited)
            << static_cast<int>(c.refusal) << " read_only=" << c.read_only << " own=" << c.own_executable;
}

}  // namespace
}  // namespace quill::platform
