/*
 * Answers the wall clock from the system clock, or from a fixed instant held in two atomics that a
 * test sets through fix_wall_clock.
 */
#include "platform/clock.h"

#include <atomic>

namespace quill::platform {
namespace {

std::atomic<bool> g_fixed{false};
std::atomic<WallTime::rep> g_fixed_ticks{0};

}  // namespace

WallTime wall_now() {
    if (g_fixed.load(std::memory_order_acquire))
        return WallTime(WallTime::duration(g_fixed_ticks.load(std::memory_order_relaxed)));
    return std::chrono::system_clock::now();
}

std::int64_t wall_epoch_seconds() {
    return std::chrono::floor<std::chrono::seconds>(wall_now()).time_since_epoch().count();
}

void fix_wall_clock(std::optional<WallTime> at) {
    if (!at) {
        g_fixed.store(false, std::memory_order_release);
        return;
    }
    // Ticks go first and the flag last with release, so a reader that sees the flag with acquire
    // also sees these ticks.
    g_fixed_ticks.store(at->time_since_epoch().count(), std::memory_order_relaxed);
    g_fixed.store(true, std::memory_order_release);
}

}  // namespace quill::platform
