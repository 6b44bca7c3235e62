#pragma once
// Waiting for a sender that another thread or process starts: accept_with_deadline
// waits no longer than the listener's own timeout for a connection (half a second
// by default), and a busy machine may start that sender later than that.
#include <chrono>
#include <optional>

#include "common/listener.h"

namespace quill::test {

// The next message a sender offers at `listener`, its connection awaited for up to `limit`.
inline std::optional<Incoming> accept_within(PerchListener& listener, std::chrono::milliseconds limit) {
    const auto until = platform::Clock::now() + limit;
    while (!poll_readable(listener, 50))
        if (platform::Clock::now() >= until) return std::nullopt;
    return accept_one_message(listener);
}

}  // namespace quill::test
