#pragma once
// A perch's loopback TCP listener: bound to 127.0.0.1 on a port the system
// chooses and recorded in the registry, so senders find it. Each connection
// carries one frame.
//
// A frame counts as delivered only once the listener's caller has handled it:
// accepting yields an `Incoming` that owns the connection; `handled()` closes it
// cleanly (the sender sees a clean end and counts the message delivered), while
// dropping it unhandled, or the process dying, aborts the connection (the sender
// sees a reset and spools the message itself).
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
#include "platform/socket.h"

namespace quill {

// The latest a listener acknowledges a frame, counted from the frame's arrival:
// a fixed margin before the sender's own wait (send::TAKEN_WAIT, which starts no
// earlier) runs out. Past it the listener resets instead, so the sender's copy
// is the only one; before it the sender is still waiting and takes the answer.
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

    // Tells the sender the message is taken, when it still may (before
    // `ack_by()`, and the sender has not given up); otherwise resets the connection
    // so the sender keeps its copy. True when taken: only then may the caller print
    // or store the payload. Callers call it right before printing or storing: a
    // process killed between the two then loses this one message, where the other
    // order would have its sender store it a second time.
    bool handled();

    // Whether the message may still be acknowledged now.
    bool in_time();
    // The latest moment handled() still acknowledges: ACK_LIMIT after arrival.
    platform::Clock::time_point ack_by() const { return ack_by_; }

private:
    friend std::optional<Incoming> accept_one_message(PerchListener& listener);
    Incoming(platform::TcpStream stream, std::string payload, platform::Clock::time_point ack_by)
        : stream_(std::move(stream)), payload_(std::move(payload)), ack_by_(ack_by) {}

    platform::TcpStream stream_;
    std::string payload_;
    platform::Clock::time_point ack_by_;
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
    const std::filesystem::path& base_dir() const { return base_dir_; }
    const std::filesystem::path& info_path() const { return info_path_; }
    std::optional<std::uint32_t> timeout_ms() const { return timeout_ms_; }
    const std::string& address() const { return address_; }  // "127.0.0.1:<port>"

    // When set, ending leaves the registry row and the perch record alone (a poll
    // that defers a version handoff to its wrapper keeps its registration).
    void set_keep(bool keep) { keep_ = keep; }
    bool keep() const { return keep_; }

private:
    friend std::expected<PerchListener, std::string> bind_listener(std::string_view id,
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
};

// Binds, reads back the port and registers `id` in the roost folder's registry.
// Errors: "Failed to bind TCP listener: {}", "Failed to get local address: {}",
// "Failed to register address: {}". `timeout` is the longest single wait (500 ms
// when absent), saturated to 32 bits of milliseconds. A roost folder that cannot
// be created stops the process.
std::expected<PerchListener, std::string> bind_listener(std::string_view id,
                                                       std::optional<std::chrono::milliseconds> timeout);

// One wait of at most the listener's timeout and never past `deadline` (a passed
// deadline still looks once): the next frame, or nothing.
std::optional<Incoming> accept_with_deadline(PerchListener& listener, platform::Clock::time_point deadline);

// Accepts one queued connection and reads its frame (bounded by
// INCOMING_READ_LIMIT). Nothing when no connection is queued, the frame does not
// read (too large, not UTF-8, cut short, too slow) or the sender has given up.
std::optional<Incoming> accept_one_message(PerchListener& listener);

// True when a connection waits to be accepted within `wait_ms` milliseconds.
bool poll_readable(const PerchListener& listener, std::int32_t wait_ms);

// Sets the record's `pid` to "BUSY" (replace-by-rename) when it is still this
// process's id; leaves it alone otherwise, and creates nothing.
void mark_perch_busy(const std::filesystem::path& info_path);

}  // namespace quill
