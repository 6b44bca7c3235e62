#include "quill/poll_logic.h"

#include <limits>

#include "common/event_line.h"
#include "common/roost.h"
#include "common/time.h"
#include "platform/env.h"
#include "quill/alarms.h"

namespace quill::poll {

std::string render_delivery_line(const WireParts& d) {
    // A body passes through unchanged only while it is one line: a line break
    // inside it would let a sender print a second, forged line of its choosing.
    const bool one_line = d.body.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
    if (one_line && (body_skips_event_wrap(d.body) || body_is_typed_event_envelope(d.body))) return d.body;
    // The sender comes from the frame as its peer wrote it, so it is held to one
    // line the same way.
    return "<EVENT type=\"msg\" from=\"" + event_line_attr_escape(d.from) + "\">" +
           event_line_body_escape(d.body) + "</EVENT>";
}

std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& folder,
                                                                 std::string_view self_id) {
    std::vector<std::pair<std::string, std::string>> out;
    const auto claude = folder / ".claude";
    for (const char* kind : {"commune", "signoff"}) {
        const auto path = claude / (std::string(self_id) + "-" + kind + ".md");
        std::error_code ec;
        if (!std::filesystem::exists(path, ec)) continue;
        auto canonical = std::filesystem::canonical(path, ec);
        out.emplace_back(kind, roost::to_forward_slash(ec ? path : canonical));
    }
    return out;
}

std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     std::chrono::milliseconds d) {
    using Clock = std::chrono::steady_clock;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - t);
    if (d >= room) return Clock::time_point::max();
    return t + d;
}

std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t timeout_ms,
                                                            std::optional<std::int64_t> next_alarm_epoch) {
    const auto now = std::chrono::steady_clock::now();
    constexpr auto kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
    const auto base =
        saturating_add(now, std::chrono::milliseconds(static_cast<std::int64_t>(std::min(timeout_ms, kMaxMs))));
    if (!next_alarm_epoch) return base;
    const std::int64_t now_s = now_epoch_secs();
    const std::int64_t away = *next_alarm_epoch > now_s ? *next_alarm_epoch - now_s : 0;
    const auto alarm = saturating_add(
        now, std::chrono::milliseconds(away > std::numeric_limits<std::int64_t>::max() / 1000
                                           ? std::numeric_limits<std::int64_t>::max()
                                           : away * 1000));
    return std::min(base, alarm);
}


AfterSuccessor after_successor(const std::optional<handoff::ProgramEnd>& end, bool asked_to_end, bool once,
                              bool successor_claimed) {
    if (asked_to_end) return AfterSuccessor::PassOn;
    if (!end) return AfterSuccessor::StayOnOwnVersion;
    // A crash is the newer version's own failure, however its exit code reads: a
    // poll that was asked to end exits with 128+N as well.
    const bool failed = end->crashed || (end->exit_code > 0 && end->exit_code < 128);
    if (!failed) return AfterSuccessor::PassOn;
    return once && successor_claimed ? AfterSuccessor::PassOn : AfterSuccessor::StayOnOwnVersion;
}

}  // namespace quill::poll
