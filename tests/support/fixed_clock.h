#pragma once
// Holds the program's wall clock at one instant for the life of the object, so
// that a test compares exact times instead of windows around "now".
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace quill::test {

class FixedClock {
public:
    explicit FixedClock(std::int64_t epoch_seconds) { set(epoch_seconds); }
    ~FixedClock() { platform::fix_wall_clock(std::nullopt); }
    FixedClock(const FixedClock&) = delete;
    FixedClock& operator=(const FixedClock&) = delete;

    void set(std::int64_t epoch_seconds) {
        platform::fix_wall_clock(platform::WallTime(std::chrono::seconds(epoch_seconds)));
    }
    void advance(std::int64_t seconds) { set(platform::wall_epoch_seconds() + seconds); }
};

}  // namespace quill::test
