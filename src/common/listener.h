#pragma once
// A perch's loopback TCP listener: bound to 127.0.0.1 on a port the system
// chooses and recorded in the registry, so senders find it. Each connection
// carries one frame.
//
// A frame counts as delivered only once the listener's caller has handled it:
// accepting yields an `Incoming` that owns the connection; `handled()` agrees
// with the sender that the listener keeps the message (protocol.h: offer, then
// the sender's confirmation), while dropping it unhandled, or the process dying,
// aborts the connection, and the sender spools the message itself. An asking
// sender keeps the message however a connection without an offer ends (a reset
// may reach it as a clean close), so a connection the listener drops before its
// hello, or one still queued when the listener ends, loses nothing.
//
// Ending a listener (destroying it) without the keep flag: unregister this
// process's row, take every connection still queued and store its frame in the
// perch's own spool, close, then mark the perch record "BUSY" when it still names
// this process. With the keep flag only the socket is closed; queued senders are
// reset and spool their messages.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/send.h"
#include "common/registry.h"
#include "common/spool.h"
#include "common/state_dir.h"
#include "platform/socket.h"

namespace quill {

// How long handled() waits for the sender's confirmation after its offer. The
// sender confirms only within send::TAKEN_WAIT of writing its ask, which it
// writes before the listener can read it and so before the offer: a confirmation
// written in time arrives within TAKEN_WAIT of the offer, and the margin covers
// a sender descheduled between its clock check and its write (a busy machine
// under wine was seen to hold a sender there for 0.8 s). Only a sender that
// stalls longer than that margin right there, and whose write then lands while
// this side is giving up, can lose its message; none can have it printed twice.
// The wait costs time only with a sender that neither confirms nor ends its
// connection: one that gives up resets it, and one that dies closes it.
inline constexpr std::chrono::milliseconds CONFIRM_MARGIN{6000};
inline constexpr std::chrono::milliseconds CONFIRM_WAIT = send::TAKEN_WAIT + CONFIRM_MARGIN;

// For a sender from before the exchange, which counts a clean close within its
// own wait as taken: the latest a listener closes cleanly (and, for any sender,
// the latest it tries to hand a frame over), counted from the frame's arrival (from its acceptance where the system keeps no arrival time, as
// on Windows), a fixed margin before that sender's wait (send::TAKEN_WAIT, which
// starts no earlier) runs out. Past it the listener resets instead, so the
// sender's copy is the only one.
inline constexpr std::chrono::milliseconds ACK_MARGIN{500};
inline constexpr std::chrono::milliseconds ACK_LIMIT = send::TAKEN_WAIT - ACK_MARGIN;
static_assert(ACK_LIMIT.count() > 0);

// The longest time an accepted connection may take to deliver its frame; a
// connection that sends nothing is dropped after it, so it cannot freeze the
// listener.
inline constexpr std::chrono::milliseconds INCOMING_READ_LIMIT{3000};

class PerchListener;

// One received frame and the connection it came on.
class Incoming {
public:
    Incoming(Incoming&&) noexcept = default;
    Incoming& operator=(Incoming&&) noexcept = default;
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;
    // Without handled(): aborts the connection, so the sender keeps the message.
    ~Incoming();

    // The payload text, whole: sender line and final line feed included.
    const std::string& payload() const { return payload_; }

    // Agrees with the sender that this side keeps the message: offers it and
    // waits (at most CONFIRM_WAIT) for the sender's confirmation; with a sender
    // from before the exchange, closes cleanly while that sender still waits
    // (before `ack_by()`). Otherwise resets the connection so the sender keeps its
    // copy. True when taken: only then may the caller print or store the payload.
    // Callers call it right before printing or storing: a process killed between
    // the two then loses this one message, where the other order would have its
    // sender store it a second time.
    bool handled();

    // Whether the message may still be acknowledged now: the sender has not
    // aborted, and a sender from before the exchange still waits.
    bool in_time();
    // ACK_LIMIT after the frame's arrival: the latest a caller that holds the
    // frame (behind a locked spool, say) should still try to hand it over. A
    // sender from before the exchange is reset past it; an asking sender decides
    // for itself whether an offer came in time.
    platform::Clock::time_point ack_by() const { return ack_by_; }

private:
    friend std::optional<Incoming> accept_one_message(PerchListener& listener);
    Incoming(platform::TcpStream stream, std::string payload, platform::Clock::time_point ack_by, bool asked)
        : stream_(std::move(stream)), payload_(std::move(payload)), ack_by_(ack_by), asked_(asked) {}

    platform::TcpStream stream_;
    std::string payload_;
    platform::Clock::time_point ack_by_;
    bool asked_ = true;  // the sender asked for an offer (false: it half-closed after the frame)
};

class PerchListener {
public:
    PerchListener(PerchListener&& other) noexcept;
    PerchListener& operator=(PerchListener&&) = delete;
    PerchListener(const PerchListener&) = delete;
    PerchListener& operator=(const PerchListener&) = delete;
    // The end of life described above.
    ~PerchListener();

    const std::string& id() const { return id_; }
    // Where the listener's perch lies, for tests that check what bind_listener chose.
    const std::filesystem::path& base_dir() const { return base_dir_; }
    const std::filesystem::path& info_path() const { return info_path_; }
    std::optional<std::uint32_t> timeout_ms() const { return timeout_ms_; }
    const std::string& address() const { return address_; }  // "127.0.0.1:<port>"

    // When set, ending leaves the registry row and the perch record alone (a poll
    // that defers a version handoff to its wrapper keeps its registration).
    void set_keep(bool keep) { keep_ = keep; }
    bool keep() const { return keep_; }

private:
    friend std::expected<PerchListener, std::string> bind_listener(const StateDir& state, std::string_view id,
                                                                   std::optional<std::chrono::milliseconds> timeout);
    friend std::optional<Incoming> accept_one_message(PerchListener& listener);
    friend bool poll_readable(const PerchListener& listener, std::int32_t wait_ms);
    PerchListener() = default;

    void take_in_queued();

    std::string id_;
    std::filesystem::path base_dir_;
    std::filesystem::path info_path_;
    std::optional<std::uint32_t> timeout_ms_;
    std::string address_;
    platform::TcpListener socket_;
    bool keep_ = false;
    bool active_ = false;
    std::optional<Registry> registry_;
    std::optional<StateDir> state_;
};

// Binds, reads back the port and registers `id` in the registry of `state`'s
// roost. Errors: "Failed to bind TCP listener: {}", "Failed to get local address: {}",
// "Failed to register address: {}". `timeout` is the longest single wait (500 ms
// when absent), saturated to 32 bits of milliseconds. A roost folder that cannot
// be created stops the process.
std::expected<PerchListener, std::string> bind_listener(const StateDir& state, std::string_view id,
                                                       std::optional<std::chrono::milliseconds> timeout);

// One wait of at most the listener's timeout and never past `deadline` (a passed
// deadline still looks once): the next frame, or nothing.
std::optional<Incoming> accept_with_deadline(PerchListener& listener, platform::Clock::time_point deadline);

// Accepts one queued connection, checks that the peer is this user's before
// reading anything, then reads its frame and the byte behind it (the ask, or the
// end of an older sender's stream), bounded by INCOMING_READ_LIMIT, and says
// hello to a sender that asked. Nothing when no connection is queued, the peer
// is another user's, the frame does not read (too large, not UTF-8, cut short,
// too slow, followed by anything else) or the sender has given up; the
// connection is then reset, and its sender keeps the message.
std::optional<Incoming> accept_one_message(PerchListener& listener);

// Stores the frame of `incoming` in `spool`, acknowledging it to its sender
// between the insert and the commit (Spool::store_acknowledged_by): true when
// stored. Not acknowledged (too late, or the store failed first), the sender keeps
// it; acknowledged and still not stored, it is lost, and that is said.
bool store_taken_frame(Spool& spool, Incoming& incoming);

// True when a connection waits to be accepted within `wait_ms` milliseconds.
bool poll_readable(const PerchListener& listener, std::int32_t wait_ms);

// Sets the record of perch `id` in `state`: its `pid` becomes "BUSY"
// (replace-by-rename) when it is still this process's id; leaves it alone
// otherwise, and creates nothing.
void mark_perch_busy(const StateDir& state, std::string_view id);

}  // namespace quill
