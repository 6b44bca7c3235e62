#pragma once
// The wall clock: the one place the program reads the present date and time
// (stored times, ages, due alarms, stamps). Tests fix it to a chosen instant so
// that what they compare is exact. Time-outs and waits use the monotonic
// clock, which no test fixes.
#include <chrono>
#include <cstdint>
#include <optional>

namespace quill::platform {

using WallTime = std::chrono::system_clock::time_point;

// The present instant by the system clock, or the instant a test fixed.
WallTime wall_now();
// The same in whole seconds since the Unix epoch (the floor: negative before it).
std::int64_t wall_epoch_seconds();

// For tests only: from now on wall_now() returns `at`, in every thread, until
// this is called again with nothing.
void fix_wall_clock(std::optional<WallTime> at);

}  // namespace quill::platform
