#include "platform/held_retry.h"

#include <algorithm>

namespace quill::platform {

std::optional<std::chrono::milliseconds> held_retry_wait(int refusals, std::chrono::milliseconds elapsed,
                                                         const HeldRetry& schedule) {
    if (refusals < 1 || elapsed >= schedule.budget) return std::nullopt;
    // A count of refusals past any real one is held down, so the product never overflows.
    const auto grown = std::min(schedule.step * std::min(refusals, 1'000'000), schedule.longest);
    return std::min(grown, schedule.budget - elapsed);
}

}  // namespace quill::platform
