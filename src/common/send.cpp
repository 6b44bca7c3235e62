#include "common/send.h"

#include <optional>

#include <fmt/format.h>

#include "common/id_validate.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/spool.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace quill::send {
namespace {

namespace fs = std::filesystem;
using platform::Clock;
using platform::TcpStream;

// The listener's answer to the ask: true only for its hello and then an offer.
// Every end of the connection counts as "not taken", a clean close too, before
// the hello as after it: a listener drops a connection before its hello (a peer
// it cannot confirm as this user's, a frame not read in time, its own end with
// the connection still queued) by a reset, and some socket layers (wine) hand a
// reset to the reader as a clean close.
bool offered(TcpStream& stream) {
    bool hello = false;
    for (;;) {
        char byte = 0;
        auto n = stream.read_some(&byte, 1);
        if (!n || *n == 0) return false;
        if (!hello && byte == TAKE_HELLO) {
            hello = true;
            continue;
        }
        return hello && byte == TAKE_OFFER;
    }
}

// Connects, writes the frame with the ask, and agrees with the listener on who
// keeps the message. False: not taken, spool it.
bool send_over_tcp(const platform::SocketAddress& address, std::string_view target, std::string_view from,
                   std::string_view body, Registry& registry) {
    auto stream = TcpStream::connect(address, CONNECT_TIMEOUT);
    if (!stream) {
        // Only a failed connection says anything about the listener: a dead
        // process's row is removed (by its pid, so a newer listener's row stays).
        if (auto pid = registry.lookup_pid(target); pid && !platform::is_process_alive(*pid))
            (void)registry.unregister_perch(target, *pid);
        return false;
    }
    // Read before the ask can reach the listener: the listener's wait for the
    // confirmation, counted from its offer, then always outlasts this one.
    const auto asked_at = Clock::now();
    stream->set_deadline(asked_at + WRITE_LIMIT);
    bool taken = false;
    if (write_message(*stream, from, body, std::string_view(&TAKE_ASK, 1))) {
        const auto wait_until = asked_at + TAKEN_WAIT;
        stream->set_deadline(wait_until);
        // An offer read too late is not confirmed: the listener may already
        // have given up waiting for us.
        if (offered(*stream) && Clock::now() <= wait_until)
            taken = stream->write_all(std::string_view(&TAKE_CONFIRM, 1)).has_value();
    }
    if (!taken) {
        // Abort, so a listener that has yet to read the frame drops it.
        stream->close_reset();
        return false;
    }
    stream->close_graceful();
    return true;
}

// A message no listener would take, refused before anything is opened.
std::optional<Delivery> refusal(std::string_view target, std::string_view from, std::string_view body) {
    if (!is_valid_perch_id(target))
        return Delivery{DeliveryOutcome::Refused, fmt::format("Invalid perch id: {}", target)};
    if (auto why = wire_refusal(from, body)) return Delivery{DeliveryOutcome::Refused, std::move(*why)};
    return std::nullopt;
}

}  // namespace

Delivery deliver_body(const StateDir& state, std::string_view target, std::string_view from, std::string_view body) {
    if (auto refused = refusal(target, from, body)) return std::move(*refused);

    bool listed = false;
    if (auto registry = Registry::open(state)) {
        if (auto text = registry->lookup_address(target)) {
            listed = true;
            // A frame that would name another sender than this one is not sent:
            // the spool, which the listening perch reads too, keeps it as it is.
            if (auto address = platform::parse_socket_address(*text); address && frame_keeps_sender(from, body)) {
                if (send_over_tcp(*address, target, from, body, *registry))
                    return Delivery{DeliveryOutcome::Sent, {}, listed};
            }
        }
    }
    if (auto stored = spool_message(state, target, from, body); !stored)
        return Delivery{DeliveryOutcome::Failed, stored.error().to_string(), listed};
    return Delivery{DeliveryOutcome::Spooled, {}, listed};
}

Delivery deliver_body_anonymous(const StateDir& state, std::string_view target, std::string_view body) {
    return deliver_body(state, target, {}, body);
}


}  // namespace quill::send
