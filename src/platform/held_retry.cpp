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

bool refusal_may_end(const RefusalSeen& seen) {
    if (seen.own_executable) return false;
    switch (seen.refusal) {
        case Refusal::SharingViolation:
        case Refusal::RemovedFilesLeft: return true;
        // Also what a file whose deletion is pending, or that another process runs,
        // answers until that holder lets go; a read-only mark stays.
        case Refusal::AccessDenied: return !seen.read_only;
        case Refusal::Other: return false;
    }
    return false;
}

}  // namespace quill::platform
