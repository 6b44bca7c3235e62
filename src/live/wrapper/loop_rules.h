#pragma once
// The pure decisions of the wrapper's loop: the inner poll's and the successor's
// argument lists, what an inner poll's output is, where a reply goes, when the
// daily refresh is due, whether a successor took over, and the clock conversions
// of the handoff.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::wrapper {

inline constexpr std::uint32_t MAX_CONSECUTIVE_EMPTY_EXITS = 3;
inline constexpr std::int32_t HANDOFF_DEFER_EXIT_CODE = 2;
inline constexpr std::chrono::seconds DAILY_REFRESH{86400};


// Any line, trimmed, begins with "PULSE_TRIGGER".
bool is_pulse(std::string_view output);

// What an inner poll printed is a message the wrapper must hand back when it cannot
// hand it on: anything but blank output or a pulse (which is no message).
bool holds_message(std::string_view output);

// The length of what follows the last line feed of a poll's output (all of it
// when it holds none): a piece of a line that a poll stopped while printing it (a
// line longer than a pipe holds, to a reader that was behind) left without its line
// feed. A reader of poll output never takes it for a message: the poll kept the
// message it was printing, and the next poll prints it whole.
std::size_t unfinished_line_size(std::string_view output);

// A signoff the wrapper obeys: an init_signoff event envelope, or a text (bare or
// as the body of a msg event line) beginning "INIT_SIGNOFF (". A message that only
// mentions the word, or whose sender's id holds it, is not one.
bool is_real_signoff(std::string_view output);

// The perch a REPLY goes to: the output's sender when it names a valid perch id
// other than the psyche's own; otherwise Self.
std::string reply_target(std::string_view output, const std::string& self_id, const std::string& psyche_id);

// Strictly more than a day since the last fresh launch.
bool daily_refresh_due(std::chrono::steady_clock::time_point last_fresh, std::chrono::steady_clock::time_point now);

// Conversions between the monotonic clock and epoch seconds, given both "nows".
std::int64_t instant_to_epoch(std::chrono::steady_clock::time_point t, std::chrono::steady_clock::time_point mono_now,
                              std::int64_t epoch_now);
std::chrono::steady_clock::time_point epoch_to_instant(std::int64_t epoch, std::chrono::steady_clock::time_point mono_now,
                                                       std::int64_t epoch_now);

// What a wrapper that started its successor sees of it at one look. Each sign is
// something a successor of any version does once it runs as the wrapper; a
// version that does not name itself in the pid file still takes the saved state
// (when there is one) and starts its inner poll.
struct SuccessorSigns {
    bool runs = false;               // the process started as the successor still runs as it
    bool named_in_pid_file = false;  // the pid file names it
    bool took_saved_state = false;   // the state saved for it has been taken (read and deleted)
    bool poll_listens = false;       // a live poll other than this wrapper listens for the psyche perch
};

enum class Takeover {
    TookOver,    // it serves: the old wrapper leaves
    Waiting,     // no sign yet: look again
    EndedFirst,  // it has ended: the old wrapper serves on
    TimedOut,    // no sign within the limit: it is ended, the old wrapper serves on
};

// A successor that shows any sign while it runs took over. One that has ended did
// not, whatever it did first: nobody else would serve the psyche. One that runs
// without a sign when the time is up is taken for hung.
Takeover judge_takeover(const SuccessorSigns& signs, bool time_is_up);

// "<id>-psyche-<gen>-<HH>-<MM>".
std::string session_name_for(const std::string& id, std::uint32_t gen, int hour, int minute);

}  // namespace quill::wrapper
