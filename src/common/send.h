#pragma once
// Delivering one message to one perch: as one frame over loopback TCP when the
// perch listens and takes it, otherwise into the perch's spool. A message is
// never lost silently and never handed out twice:
//  - after the frame the sender asks (protocol.h); the frame counts as sent only
//    when the listener offers to take it while the sender still waits and the
//    sender's confirmation goes out. No offer within TAKEN_WAIT, any end of the
//    connection (a reset or a clean close, with or without the listener's hello:
//    a listener that drops a connection before its hello resets it, and some
//    socket layers hand that reset over as a clean close), a refused or failed
//    connection, or a failed write means "not taken": the sender aborts the
//    connection, never confirms, and spools the message;
//  - a message the listener would refuse (payload over 16 MiB, not UTF-8) is
//    refused here before any connection, with the reason;
//  - a message whose frame would read back with another sender (an anonymous
//    body that begins with a sender line, protocol.h) is spooled without a
//    connection: the spool keeps it as sent, and the listening perch reads it
//    from there;
//  - a target that is not a perch id (an agent id, or one followed by "-psyche")
//    is refused and nothing is touched.
// Callers that deliver on behalf of another action may ignore the outcome. A roost
// folder that cannot be created, or a clock before 1970 while spooling, stops the
// process (quill::Stop); such callers guard the call.
#include <chrono>
#include <string>
#include <string_view>

#include "common/state_dir.h"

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
    // The registry named a listener for the target when the delivery began (so
    // a caller need not open the registry again to ask whether the perch exists).
    bool listed = false;
};

inline constexpr std::chrono::milliseconds CONNECT_TIMEOUT{2000};
// Writing the frame; a listener that stops reading cannot hold a sender longer.
inline constexpr std::chrono::milliseconds WRITE_LIMIT{5000};
// After the frame: how long to wait for the listener's offer, counted from
// before the ask is written (so never from later than the listener reads it). An
// offer read past it is not confirmed; the listener waits for the confirmation
// longer than this (listener.h), so a confirmation written in time is never
// missed and one not written leaves the sender the only copy.
inline constexpr std::chrono::milliseconds TAKEN_WAIT{2000};

// Delivers through the registry and the spools of `state`'s roost.
Delivery deliver_body(const StateDir& state, std::string_view target, std::string_view from, std::string_view body);

// deliver_body with an empty sender: no sender line in the frame, an empty
// `from_id` in the spool.
Delivery deliver_body_anonymous(const StateDir& state, std::string_view target, std::string_view body);

}  // namespace quill::send
