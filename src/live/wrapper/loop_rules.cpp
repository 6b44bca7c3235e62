/*
 * Pure decisions the wrapper loop asks for and acts on itself: classifying inner poll output,
 * choosing where a reply goes, the daily refresh, converting between the monotonic clock and epoch
 * seconds, judging a successor, and naming a session. None of the functions keeps state.
 */
#include "live/wrapper/loop_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "common/event_line.h"
#include "common/id_validate.h"
#include "live/wrapper/text.h"

namespace quill::wrapper {

bool is_pulse(std::string_view output) {
    // Checks each line on its own, including a last line with no line feed, so "x\n  PULSE_TRIGGER
    // y" is a pulse.
    while (!output.empty()) {
        const auto nl = output.find('\n');
        const auto line = output.substr(0, nl);
        if (trim(line).starts_with("PULSE_TRIGGER")) return true;
        if (nl == std::string_view::npos) break;
        output.remove_prefix(nl + 1);
    }
    return false;
}

std::size_t unfinished_line_size(std::string_view output) {
    const auto last = output.rfind('\n');
    // For example, "a\nbc" gives 2, "a\n" gives 0, and "abc" gives 3.
    return last == std::string_view::npos ? output.size() : output.size() - last - 1;
}

bool holds_message(std::string_view output) { return !trim(output).empty() && !is_pulse(output); }

bool is_real_signoff(std::string_view output) {
    const std::string_view text = trim(output);
    if (starts_with_ci(text, "<EVENT type=\"init_signoff\"")) return true;
    if (text.starts_with("INIT_SIGNOFF (")) return true;
    if (starts_with_ci(text, "<EVENT type=\"msg\"")) {
        // Only the text right after the first '>' is checked, so the msg body must begin with the
        // signoff.
        const auto close = text.find('>');
        if (close != std::string_view::npos && text.substr(close + 1).starts_with("INIT_SIGNOFF (")) return true;
    }
    return false;
}

std::string reply_target(std::string_view output, const std::string& self_id, const std::string& psyche_id) {
    const auto sender = parse_event_from_attr(output);
    // Falls back to Self when there is no sender, the sender's id is invalid, or the sender is the
    // psyche, so the psyche's own output is never addressed back to it.
    if (!sender || !validate_agent_id(*sender) || *sender == psyche_id) return self_id;
    return *sender;
}

bool daily_refresh_due(std::chrono::steady_clock::time_point last_fresh, std::chrono::steady_clock::time_point now) {
    // Strict: exactly 86400 s after the last fresh launch is not yet due.
    return now - last_fresh > DAILY_REFRESH;
}

std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point mono_now,
                              std::int64_t epoch_now) {
    // The age is cut to whole seconds. For t 90.7 s before mono_now and epoch_now 1000, it gives
    // 910. A future t gives a later epoch.
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(mono_now - t).count();
    return epoch_now - since;
}

std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch, std::chrono::steady_clock::time_point mono_now,
                                                       std::int64_t epoch_now) {
    std::int64_t age = 0;
    // An overflowing, zero or future age gives mono_now. So does an age older than the steady
    // clock's own origin, so the result never falls before that origin. For example, epoch_now
    // 1000 and epoch 940 give mono_now minus 60 s.
    if (__builtin_sub_overflow(epoch_now, epoch, &age)) return mono_now;  // too old to tell: now
    if (age <= 0) return mono_now;
    const auto since_origin = std::chrono::duration_cast<std::chrono::seconds>(mono_now.time_since_epoch()).count();
    if (age > since_origin) return mono_now;
    return mono_now - std::chrono::seconds(age);
}

Takeover judge_takeover(const SuccessorSigns& signs, bool time_is_up) {
    // Ending is checked first: a successor that showed signs and then ended is EndedFirst, not
    // TookOver.
    if (!signs.runs) return Takeover::EndedFirst;
    if (signs.named_in_pid_file || signs.took_saved_state || signs.poll_listens) return Takeover::TookOver;
    return time_is_up ? Takeover::TimedOut : Takeover::Waiting;
}

std::string session_name_for(const std::string& id, std::uint32_t gen, int hour, int minute) {
    // For example, ("ab", 3, 9, 5) gives "ab-psyche-3-09-05": hour and minute are padded to two
    // digits, gen is not.
    return fmt::format("{}-psyche-{}-{:02}-{:02}", id, gen, hour, minute);
}

}  // namespace quill::wrapper
