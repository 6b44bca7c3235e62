/*
 * Judges how a run of the psyche's Claude session ended, counts the failed runs in a row of one
 * message, pulls the final commune out of an init_signoff event, and builds the notices sent to
 * Self. The verdict from judge_host_run decides whether a message is given again. FailedRuns
 * supplies the count and first time that set_aside_notice reports, and sender_text renders the
 * sender in every message notice.
 */
#include "live/wrapper/host_failure.h"

#include <fmt/format.h>

#include <functional>

#include "live/commune.h"
#include "live/wrapper/markers.h"
#include "live/wrapper/text.h"

namespace quill::wrapper {

HostVerdict judge_host_run(const ChildOutcome& run) {
    if (!run) return {HostRunEnd::Failed, "could not be started: " + run.error()};
    const bool output = !trim(run->out).empty();
    // A run ended on request is judged before its exit code. With a marker it counts as answered,
    // so the answer is not sent twice. Otherwise it is Ended, even after exit 0.
    if (run->ended_on_request) {
        if (output && !parse_markers(run->out).empty()) return {HostRunEnd::Answered, {}};
        return {HostRunEnd::Ended, "ended as the wrapper was asked to end"};
    }
    // A clean exit is never a failure: output makes it Answered, blank output Silent.
    if (run->exit_code == 0 && !run->timed_out) return {output ? HostRunEnd::Answered : HostRunEnd::Silent, {}};
    // A non-zero or timed-out run whose output holds a marker still answered.
    if (output && !parse_markers(run->out).empty()) return {HostRunEnd::Answered, {}};
    const std::string how = run->timed_out ? std::string("hit the time limit") : fmt::format("exit {}", run->exit_code);
    // For example, exit 127 with blank output gives "exit 127 with no output". A timeout with
    // unmarked output gives "hit the time limit and its output held no marker".
    return {HostRunEnd::Failed, how + (output ? " and its output held no marker" : " with no output")};
}

std::uint32_t FailedRuns::add(std::string_view message, const std::string& now) {
    const std::size_t hash = std::hash<std::string_view>{}(message);
    // A message is told apart by its hash and length, not its full text. A zero count, whether new
    // or after clear(), always starts afresh. For example, add(A,t1)=1, add(A,t2)=2, then
    // add(B,t3)=1 with t3 kept as the first failure.
    if (count_ == 0 || hash != hash_ || message.size() != size_) {
        hash_ = hash;
        size_ = message.size();
        count_ = 0;
        first_ = now;
    }
    return ++count_;
}

std::optional<std::string> final_commune_of(std::string_view signoff) {
    constexpr std::string_view kHead = "<EVENT type=\"init_signoff\"";
    constexpr std::string_view kClose = "</EVENT>";
    constexpr std::string_view kMark = "FINAL COMMUNE:<br>";
    std::string_view text = trim(signoff);
    // The opening tag matches in any case, the closing tag only exactly.
    if (!starts_with_ci(text, kHead) || !text.ends_with(kClose)) return std::nullopt;
    const auto open_end = text.find('>');
    // Keeps only the body between the first '>' and the closing tag.
    text = text.substr(open_end + 1, text.size() - kClose.size() - open_end - 1);
    const auto at = text.find(kMark);
    if (at == std::string_view::npos) return std::nullopt;
    // The commune is everything after the first mark, untrimmed, as sent. Only a blank one gives
    // nothing.
    const std::string_view commune = text.substr(at + kMark.size());
    if (trim(commune).empty()) return std::nullopt;
    return std::string(commune);
}

std::string kept_final_commune(std::string_view timestamp, std::string_view commune) {
    return live::compose_commune_message(
        timestamp, "FINAL COMMUNE (kept from Self's signoff; the final session did not run):\n" + std::string(commune));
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

std::string final_kept_notice(std::string_view psyche_id, std::string_view why, std::size_t bytes,
                              std::string_view spool_file, std::int64_t row) {
    return fmt::format(
        "PSYCHE FINAL SESSION DID NOT RUN: the final session of {} for your signoff did not run ({}). Your final "
        "commune ({} bytes) is kept in {} as row {}; the psyche reads it when it next starts.",
        psyche_id, why, bytes, spool_file, row);
}

std::string final_returned_notice(std::string_view psyche_id, std::string_view why, std::string_view error,
                                  std::string_view commune) {
    return fmt::format(
        "PSYCHE FINAL SESSION DID NOT RUN: the final session of {} for your signoff did not run ({}), and your final "
        "commune could not be kept in its spool ({}). Here it is:\n{}",
        psyche_id, why, error, commune);
}

}  // namespace quill::wrapper
