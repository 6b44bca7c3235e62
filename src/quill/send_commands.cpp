// The commands that send: send (alias deliver), ring (alias ask) and the
// deprecated reply. Bodies come from standard input.
#include <algorithm>
#include <charconv>
#include <chrono>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/listener.h"
#include "common/presence.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/state_dir.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "quill/poll_logic.h"
#include "platform/diagnostic.h"
#include "platform/output.h"

namespace quill {
namespace {

using Clock = std::chrono::steady_clock;

// Long enough for an agent to read a question and answer it, short enough to fit
// inside the two minutes a Claude Code Bash call gets by default.
constexpr std::chrono::seconds kRingWait{90};

// The longest wait QUILL_RING_TIMEOUT may ask for: a day.
constexpr std::uint64_t kRingWaitMaxSecs = 86400;

// QUILL_RING_TIMEOUT in whole seconds (unset: the default). Checked before
// anything is sent, so a bad value cannot leave a question without its asker.
std::expected<std::chrono::milliseconds, std::string> ring_wait() {
    const auto v = platform::get_env_nonempty("QUILL_RING_TIMEOUT");
    if (!v) return kRingWait;
    std::uint64_t secs = 0;
    const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
    if (ec != std::errc{} || end != v->data() + v->size() || secs > kRingWaitMaxSecs)
        return std::unexpected(fmt::format("QUILL_RING_TIMEOUT must be whole seconds from 0 to {}, not '{}'",
                                           kRingWaitMaxSecs, *v));
    return std::chrono::seconds(secs);
}

// A perch exists once something has set it up, polled it, or registered it.
bool perch_known(const StateDir& state, std::string_view id) {
    return info_file_exists(state, id) || lookup_address(state, id).has_value();
}

// A sender id given on the command line, checked; nothing when none was given.
std::expected<std::optional<std::string>, std::string> checked_from(const std::optional<std::string>& given) {
    if (given)
        if (auto ok = cmd::check_perch_id("sender id", *given); !ok) return std::unexpected(ok.error());
    return given;
}

// The sender id for a message: the checked one given, else the calling session's
// own perch, else none (an anonymous message). The state directory is opened only
// to look for that perch.
std::string resolve_from(const OpenStateDir& open_state, const std::optional<std::string>& given) {
    if (given) return *given;
    return cmd::own_perch(open_state()).value_or("");
}

// What the wire would refuse is refused before the state directory is opened,
// so a refused message leaves nothing behind. Only with the sender given: the
// size counts the sender, which otherwise is looked up in that directory.
std::optional<std::string> early_refusal(const std::optional<std::string>& given, std::string_view body) {
    if (!given) return std::nullopt;
    return wire_refusal(*given, body);
}

int deliver(const StateDir& state, std::string_view target, std::string_view from, const std::string& body) {
    // Asked before delivering: the delivery itself creates the spool. The
    // registry's answer comes from the delivery, which opens it anyway.
    const bool has_record = info_file_exists(state, target);
    const auto result = send::deliver_body(state, target, from, body);
    switch (result.outcome) {
        case send::DeliveryOutcome::Sent:
            return 0;
        case send::DeliveryOutcome::Spooled:
            // A message for an agent that has not started yet waits for it.
            if (!has_record && !result.listed)
                platform::say(fmt::format("quill: {} has no perch yet; the message waits in its spool", target));
            return 0;
        case send::DeliveryOutcome::Refused:
        case send::DeliveryOutcome::Failed:
            break;
    }
    return cmd::fail(fmt::format("message to {} not delivered: {}", target, result.error));
}

// Any valid perch id may receive a message: one that has no perch yet finds it
// waiting in its spool when it starts.
std::expected<std::string, std::string> checked_target(std::string_view target) {
    if (auto ok = cmd::check_perch_id("target id", target); !ok) return std::unexpected(ok.error());
    return std::string(target);
}

// ring waits for an answer, which only a perch that exists can give.
std::expected<std::string, std::string> checked_ring_target(const OpenStateDir& open_state, std::string_view target) {
    auto checked = checked_target(target);
    if (checked && !perch_known(open_state(), target)) return std::unexpected(fmt::format("no perch '{}'", target));
    return checked;
}

// The reply line, whole, flushed; false when it did not all go out.
bool print_reply(const std::string& line) {
    std::string whole = line;
    whole.push_back('\n');
    return platform::write_whole(stdout, whole) && std::fflush(stdout) == 0;
}

}  // namespace

int run_send(const cli::Send& cmd, const OpenStateDir& open_state) {
    const auto target = checked_target(cmd.target);
    if (!target) return cmd::fail(target.error());
    // --reply-to names the perch that replies should reach: it becomes the
    // message's sender line, over FROM.
    const auto given = checked_from(cmd.reply_to ? cmd.reply_to : cmd.from);
    if (!given) return cmd::fail(given.error());
    const auto body = cmd::read_body_from_stdin();
    if (!body) return cmd::fail(body.error());
    if (auto why = early_refusal(*given, *body))
        return cmd::fail(fmt::format("message to {} not {}: {}", *target, cmd.deferred ? "stored" : "delivered", *why));
    const std::string from = resolve_from(open_state, *given);
    if (cmd.deferred) {
        // A deferred message reaches the same reader as a direct one: the same limits apply.
        if (auto why = wire_refusal(from, *body))
            return cmd::fail(fmt::format("message to {} not stored: {}", *target, *why));
        if (auto stored = spool_message_deferred(open_state(), *target, from, *body); !stored)
            return cmd::fail(fmt::format("message to {} not stored: {}", *target, stored.error().message));
        return 0;
    }
    return deliver(open_state(), *target, from, *body);
}

int run_reply(const cli::Reply& cmd, const OpenStateDir& open_state) {
    const auto target = checked_target(cmd.sender);
    if (!target) return cmd::fail(target.error());
    const auto given = checked_from(cmd.my_id);
    if (!given) return cmd::fail(given.error());
    const auto body = cmd::read_body_from_stdin();
    if (!body) return cmd::fail(body.error());
    if (auto why = early_refusal(*given, *body))
        return cmd::fail(fmt::format("message to {} not delivered: {}", *target, *why));
    return deliver(open_state(), *target, resolve_from(open_state, *given), *body);
}

// Sends, then waits on FROM's perch for the first message whose sender is the
// target. Other messages that arrive meanwhile are stored in FROM's spool for
// its next poll, so nothing is lost while ring listens in its place.
int run_ring(const cli::Ring& cmd, const OpenStateDir& open_state) {
    platform::ignore_broken_pipe();
    const auto target = checked_ring_target(open_state, cmd.target);
    if (!target) return cmd::fail(target.error());
    const auto given = checked_from(cmd.from);
    if (!given) return cmd::fail(given.error());
    const std::string from = resolve_from(open_state, *given);
    if (from.empty()) return cmd::fail("ring needs FROM, the perch that receives the reply");
    // Its own question would come back as the answer.
    if (from == *target) return cmd::fail(fmt::format("ring cannot ask {} itself", *target));
    const auto wait = ring_wait();
    if (!wait) return cmd::fail(wait.error());
    const auto body = cmd::read_body_from_stdin();
    if (!body) return cmd::fail(body.error());

    const StateDir state = open_state();
    if (auto pid = lookup_pid(state, from); pid && *pid != platform::current_pid() && platform::is_process_alive(*pid)) {
        // FROM's own poll is running: the reply reaches the agent through it.
        if (int rc = deliver(state, *target, from, *body); rc != 0) return rc;
        platform::say(fmt::format("quill: {} is listening; the reply will arrive there", from));
        return 0;
    }

    auto listener = bind_listener(state, from, std::chrono::milliseconds(200));
    if (!listener) return cmd::fail(listener.error());
    // Opened before the question goes out: a reply must have somewhere to wait.
    auto spool = Spool::open(state, from);
    if (!spool) return cmd::fail(fmt::format("cannot read the spool of {}: {}", from, spool.error().message));
    if (int rc = deliver(state, *target, from, *body); rc != 0) return rc;

    const auto deadline = poll::saturating_add(Clock::now(), *wait);
    while (Clock::now() < deadline) {
        // A reply may be waiting in the spool (sent while nothing listened).
        if (auto rows = spool->peek_all()) {
            for (const auto& row : *rows) {
                if (row.from_id != *target) continue;
                auto claimed = spool->mark_delivered({row.id});
                if (!claimed || claimed->empty()) continue;
                if (print_reply(poll::render_delivery_line({row.from_id, row.body}))) return 0;
                // Claimed and not shown: it waits again in its own place for the next poll.
                if (!spool->put_back(row.id))
                    platform::say(fmt::format("quill: the reply from {} could not be put back and is lost", row.from_id));
                return cmd::fail(fmt::format("cannot write the reply from {}; it waits in the spool of {}",
                                             row.from_id, from));
            }
        }
        if (auto incoming = accept_with_deadline(*listener, deadline)) {
            const auto d = split_wire_payload(incoming->payload());
            if (d.from == *target) {
                // Taken right before printing, as poll does; too late to take it,
                // its sender keeps it and this ring waits on.
                if (!incoming->handled()) continue;
                if (print_reply(poll::render_delivery_line(d))) return 0;
                // Taken, its sender keeps no copy: kept for the next poll of this perch.
                if (!spool->store_ahead(d.from, d.body))
                    platform::say(fmt::format("quill: the reply from {} could not be kept and is lost", d.from));
                return cmd::fail(fmt::format("cannot write the reply from {}; it waits in the spool of {}", d.from,
                                             from));
            }
            (void)store_taken_frame(*spool, *incoming);
        }
    }
    return cmd::fail(fmt::format("no reply from {} within {} s", *target,
                                 std::chrono::duration_cast<std::chrono::seconds>(*wait).count()));
}

}  // namespace quill
