#pragma once
// Delivering one message to one perch: as one frame over loopback TCP when the
// perch listens and takes it, otherwise into the perch's spool. A message is
// never lost silently and never handed out twice:
//  - a frame counts as sent only when the listener closes the connection cleanly
//    after its caller has handled the payload; a reset, a refused or failed
//    connection, a failed write, or no answer within TAKEN_WAIT means "not
//    taken", and the message is spooled;
//  - a message the listener would refuse (payload over 16 MiB, not UTF-8) is
//    refused here before any connection, with the reason;
//  - a target that is not a perch id (an agent id, or one followed by "-psyche")
//    is refused and nothing is touched.
// Callers that deliver on behalf of another action may ignore the outcome. A roost
// folder that cannot be created, or a clock before 1970 while spooling, stops the
// process (quill::Stop); such callers guard the call.
#include <chrono>
#include <string>
#include <string_view>

namespace quill::send {

enum class DeliveryOutcome {
    Sent,     // taken by the listening perch (handled, or stored in its own spool as it ended)
    Spooled,  // stored in the target's spool
    Refused,  // not deliverable at all (see `error`); nothing stored
    Failed,   // neither taken nor stored (see `error`)
};

struct Delivery {
    DeliveryOutcome outcome = DeliveryOutcome::Failed;
    std::string error;  // why, for Refused and Failed
};

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// Writing the frame; a listener that stops reading cannot hold a sender longer.
inline constexpr std::chrono::milliseconds WRITE_LIMIT{5000};
// After the frame: how long to wait for the listener's clean close. On time-out
// the sender aborts the connection and spools: the listener checks for that abort
// before handing the frame to its caller, so the message is not lost, and it is
// handed out twice only if the listener had already checked and then needed more
// than this long to report the frame handled.
inline constexpr std::chrono::milliseconds TAKEN_WAIT{2000};

Delivery deliver_body(std::string_view target, std::string_view from, std::string_view body);

// deliver_body with an empty sender: no sender line in the frame, an empty
// `from_id` in the spool.
Delivery deliver_body_anonymous(std::string_view target, std::string_view body);

}  // namespace quill::send
