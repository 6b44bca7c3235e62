#include "common/listener.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "common/protocol.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/diagnostic.h"
#include "platform/peer_user.h"
#include "platform/process.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using platform::Clock;

constexpr std::uint32_t kDefaultTimeoutMs = 500;
// How long an ending listener spends taking in queued connections; whatever is
// still queued after it is reset, and its senders spool their messages.
constexpr auto kTakeInLimit = std::chrono::seconds(10);

}  // namespace

// ---- Incoming --------------------------------------------------------------

Incoming::~Incoming() { stream_.close_reset(); }

bool Incoming::in_time() {
    if (stream_.peer_aborted()) return false;
    return asked_ || platform::Clock::now() <= ack_by_;
}

bool Incoming::handled() {
    if (!in_time()) {
        stream_.close_reset();
        return false;
    }
    if (asked_) {
        // Dated before the offer goes out: the sender cannot read it earlier.
        stream_.set_deadline(Clock::now() + CONFIRM_WAIT);
        char answer = 0;
        const bool offered = stream_.write_all(std::string_view(&TAKE_OFFER, 1)).has_value();
        const auto n = offered ? stream_.read_some(&answer, 1) : platform::IoResult<std::size_t>(0);
        if (!n || *n != 1 || answer != TAKE_CONFIRM) {
            stream_.close_reset();
            return false;
        }
    }
    stream_.close_graceful();
    return true;
}

// ---- PerchListener ---------------------------------------------------------

PerchListener::PerchListener(PerchListener&& other) noexcept
    : id_(std::move(other.id_)),
      base_dir_(std::move(other.base_dir_)),
      info_path_(std::move(other.info_path_)),
      timeout_ms_(other.timeout_ms_),
      address_(std::move(other.address_)),
      socket_(std::move(other.socket_)),
      keep_(other.keep_),
      active_(std::exchange(other.active_, false)),
      registry_(std::move(other.registry_)),
      state_(std::move(other.state_)) {}

PerchListener::~PerchListener() {
    if (!active_) return;
    if (keep_) {
        socket_.close();
        return;
    }
    try {
        if (registry_) (void)registry_->unregister_perch(id_, platform::current_pid());
        else if (state_) (void)unregister_perch(*state_, id_, platform::current_pid());
        take_in_queued();
        socket_.close();
        if (state_) mark_perch_busy(*state_, id_);
    } catch (...) {
        // Ending must not throw; a connection still queued is reset when the
        // socket closes below, and its sender spools the message itself.
    }
    socket_.close();
}

void PerchListener::take_in_queued() {
    // Senders that connected before the row was removed sit in the queue. Each
    // frame goes to this perch's spool and is acknowledged between its insert and
    // the commit: a store that fails is never acknowledged (the sender, seeing the
    // reset, keeps the message), and a process killed after the acknowledgement
    // loses that one frame rather than letting its sender store it a second time.
    if (!state_) return;  // never bound: nothing can be queued
    const auto give_up = Clock::now() + kTakeInLimit;
    while (Clock::now() < give_up && poll_readable(*this, 0)) {
        auto incoming = accept_one_message(*this);
        if (!incoming) continue;
        auto spool = Spool::open(*state_, id_);
        // Not opened: the frame is never acknowledged, and its sender keeps it.
        if (spool) store_taken_frame(*spool, *incoming);
    }
}

bool store_taken_frame(Spool& spool, Incoming& incoming) {
    const WireParts parts = split_wire_payload(incoming.payload());
    // A spool held locked past the frame's acknowledgement limit rolls the row
    // back: the sender, reset, stores its own copy instead.
    bool acknowledged = false;
    const auto stored = spool.store_acknowledged_by(parts.from, parts.body, incoming.ack_by(), [&] {
        acknowledged = incoming.handled();
        return acknowledged;
    });
    // Acknowledged, its sender keeps no copy: one that still could not be kept is
    // lost, and that is said rather than passed over.
    if (acknowledged && !stored)
        platform::say(fmt::format("quill: a message for {} from {} was taken and could not be stored: {}", spool.id(),
                                  parts.from.empty() ? "an anonymous sender" : parts.from, stored.error().to_string()));
    return stored && *stored;
}

std::expected<PerchListener, std::string> bind_listener(const StateDir& state, std::string_view id,
                                                       std::optional<std::chrono::milliseconds> timeout) {
    const fs::path base = state.roost();
    PerchListener listener;
    listener.id_ = std::string(id);
    listener.state_.emplace(state);
    listener.base_dir_ = base;
    listener.info_path_ = state.info_file(id);
    if (timeout) {
        const auto ms = std::max<std::chrono::milliseconds::rep>(timeout->count(), 0);
        listener.timeout_ms_ = static_cast<std::uint32_t>(std::min<std::chrono::milliseconds::rep>(ms, UINT32_MAX));
    }

    auto socket = platform::TcpListener::bind_loopback();
    if (!socket) return std::unexpected(fmt::format("Failed to bind TCP listener: {}", socket.error().message));
    auto local = socket->local_address();
    if (!local) return std::unexpected(fmt::format("Failed to get local address: {}", local.error().message));
    listener.address_ = platform::to_string(*local);
    // Kept open for the listener's life: its own row goes out through it at the
    // end, and while it is open every sender that opens the registry finds the
    // log's index ready instead of rebuilding it.
    auto registry = Registry::open(state);
    if (!registry) return std::unexpected(fmt::format("Failed to register address: {}", registry.error().to_string()));
    if (auto r = registry->register_perch(listener.id_, listener.address_); !r)
        return std::unexpected(fmt::format("Failed to register address: {}", r.error().to_string()));
    listener.registry_.emplace(std::move(*registry));
    listener.socket_ = std::move(*socket);
    listener.active_ = true;
    return listener;
}

bool poll_readable(const PerchListener& listener, std::int32_t wait_ms) {
    return listener.socket_.poll_readable(std::max(wait_ms, 0));
}

std::optional<Incoming> accept_with_deadline(PerchListener& listener, Clock::time_point deadline) {
    const std::int64_t timeout = listener.timeout_ms().value_or(kDefaultTimeoutMs);
    const auto now = Clock::now();
    const std::int64_t left =
        deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
    const std::int64_t wait = std::max<std::int64_t>(0, std::min({timeout, left, std::int64_t{INT32_MAX}}));
    if (!poll_readable(listener, static_cast<std::int32_t>(wait))) return std::nullopt;
    return accept_one_message(listener);
}

std::optional<Incoming> accept_one_message(PerchListener& listener) {
    auto stream = listener.socket_.accept();
    if (!stream) return std::nullopt;
    const auto accepted = Clock::now();
    // Until the caller reports the payload handled, any end of this connection,
    // the process's death included, is a reset: the sender then keeps the message.
    stream->arm_reset_on_close();
    // The port is visible to every local user: only our own user may deliver.
    // Checked before anything is read, so another user's connection that sends
    // nothing costs the check alone, not the read limit our senders wait behind.
    const auto local = stream->local_address();
    const auto peer = stream->peer_address();
    if (!local || !peer || !platform::peer_is_own_user(*local, *peer)) return std::nullopt;
    stream->set_deadline(accepted + INCOMING_READ_LIMIT);
    auto payload = read_message(*stream);
    if (!payload) return std::nullopt;
    // The ask, or the end of stream of a sender from before the exchange.
    char next = 0;
    auto n = stream->read_some(&next, 1);
    if (!n || (*n == 1 && next != TAKE_ASK)) return std::nullopt;
    const bool asked = *n == 1;
    // From the hello on, an asking sender counts only our offer as taken: however
    // this connection ends otherwise, it keeps the message. Senders that did not
    // ask get nothing (one that closes at once would turn a byte it never reads
    // into a reset).
    if (asked && !stream->write_all(std::string_view(&TAKE_HELLO, 1))) return std::nullopt;
    // A sender that waited too long has aborted and spooled the message itself.
    if (stream->peer_aborted()) return std::nullopt;
    // Dated from its arrival: a frame that sat queued has used up part of its
    // sender's wait already. Where the system keeps no arrival time, from the
    // acceptance, which came before the (possibly slow) check of the peer and the
    // read.
    auto arrived = accepted;
    if (auto age = stream->since_last_data_received()) arrived = Clock::now() - *age;
    return Incoming(std::move(*stream), std::move(*payload), arrived + ACK_LIMIT, asked);
}

void mark_perch_busy(const StateDir& state, std::string_view id) {
    auto info = read_perch_record(state, id);
    if (!info) return;
    const auto* pid = std::get_if<std::uint32_t>(&info->pid);
    if (pid == nullptr || *pid != platform::current_pid()) return;
    info->pid = std::string("BUSY");
    if (auto r = write_perch_record(state, id, *info); !r)
        platform::say(fmt::format("quill: the perch record of {} still names this ended poll: cannot write {}", id,
                                  r.error().text()));
}

}  // namespace quill
