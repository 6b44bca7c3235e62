#include "common/send.h"

#include <fmt/format.h>

#include <array>

#include "common/id_validate.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "platform/process.h"
#include "platform/socket.h"

namespace quill::send {
namespace {

namespace fs = std::filesystem;
using platform::Clock;
using platform::TcpStream;

// Waits for the listener's verdict on a frame written in full: a clean end of
// stream means taken; a reset, an error or silence means not taken.
bool wait_until_taken(TcpStream& stream) {
    stream.set_deadline(Clock::now() + TAKEN_WAIT);
    std::array<char, 256> sink{};
    for (;;) {
        auto n = stream.read_some(sink.data(), sink.size());
        if (!n) return false;
        if (*n == 0) return true;
    }
}

// Connects, writes the frame and waits for it to be taken. False: spool it.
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
    stream->set_deadline(Clock::now() + WRITE_LIMIT);
    if (!write_message(*stream, from, body) || !stream->shutdown_write() || !wait_until_taken(*stream)) {
        // Abort, so a listener that has yet to read the frame drops it.
        stream->close_reset();
        return false;
    }
    return true;
}

}  // namespace

Delivery deliver_body(std::string_view target, std::string_view from, std::string_view body) {
    if (!is_valid_perch_id(target))
        return Delivery{DeliveryOutcome::Refused, fmt::format("Invalid perch id: {}", target)};
    if (auto why = wire_refusal(from, body)) return Delivery{DeliveryOutcome::Refused, std::move(*why)};

    const fs::path base = roost_dir();
    if (auto registry = Registry::open(base)) {
        if (auto text = registry->lookup_address(target)) {
            if (auto address = platform::parse_socket_address(*text)) {
                if (send_over_tcp(*address, target, from, body, *registry)) return Delivery{DeliveryOutcome::Sent, {}};
            }
        }
    }
    if (auto stored = spool_message(target, from, body, base); !stored)
        return Delivery{DeliveryOutcome::Failed, stored.error().to_string()};
    return Delivery{DeliveryOutcome::Spooled, {}};
}

Delivery deliver_body_anonymous(std::string_view target, std::string_view body) {
    return deliver_body(target, {}, body);
}

}  // namespace quill::send
