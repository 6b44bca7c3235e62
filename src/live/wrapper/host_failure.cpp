#include "live/wrapper/host_failure.h"

#include <fmt/format.h>

#include <functional>

#include "live/wrapper/markers.h"
#include "live/wrapper/text.h"

namespace quill::wrapper {

HostVerdict judge_host_run(const ChildOutcome& run) {
    if (!run) return {HostRunEnd::Failed, "could not be started: " + run.error()};
    const bool output = !trim(run->out).empty();
    if (run->exit_code == 0 && !run->timed_out) return {output ? HostRunEnd::Answered : HostRunEnd::Silent, {}};
    if (output && !parse_markers(run->out).empty()) return {HostRunEnd::Answered, {}};
    const std::string how = run->timed_out ? std::string("hit the time limit") : fmt::format("exit {}", run->exit_code);
    return {HostRunEnd::Failed, how + (output ? " and its output held no marker" : " with no output")};
}

std::uint32_t FailedRuns::add(std::string_view message, const std::string& now) {
    const std::size_t hash = std::hash<std::string_view>{}(message);
    if (count_ == 0 || hash != hash_ || message.size() != size_) {
        hash_ = hash;
        size_ = message.size();
        count_ = 0;
        first_ = now;
    }
    return ++count_;
}

std::string sender_text(std::string_view from) {
    return from.empty() ? std::string("sent without a sender") : fmt::format("from {}", from);
}

std::string set_aside_notice(const SetAside& s) {
    return fmt::format(
        "PSYCHE MESSAGE SET ASIDE: a message to {} was set aside after its Claude session failed on it {} times in a "
        "row (last: {}). The message: {}, {} bytes, first handed to the session at {}. It is kept in {} as row {} "
        "(delivered = -1) and is not tried again.",
        s.psyche_id, s.failures, s.why, sender_text(s.from), s.bytes, s.first_failed_at, s.spool_file, s.row);
}

std::string lost_notice(std::string_view psyche_id, std::string_view from, std::size_t bytes, std::string_view why,
                        std::string_view error) {
    return fmt::format(
        "PSYCHE MESSAGE LOST: a message to {} ({}, {} bytes) got no answer from its Claude session ({}) and could "
        "not be kept: {}.",
        psyche_id, sender_text(from), bytes, why, error);
}

}  // namespace quill::wrapper
