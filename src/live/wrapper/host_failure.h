#pragma once
// When a run of the Psyche's Claude session fails the message it was given: how
// a run is judged, how failures of one message are counted, and the texts that
// keep Self informed (a message set aside, a final session that did not run). Pure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "live/wrapper/host.h"

namespace quill::wrapper {

// How often in a row one message may fail before it is set aside.
inline constexpr std::uint32_t MAX_FAILED_RUNS_PER_MESSAGE = 3;

enum class HostRunEnd {
    Answered,  // the session answered: its output is routed, the message never given again
    Silent,    // exit 0 with nothing on standard output: the session took the message and said nothing
    Failed,    // the message never reached the session, as far as can be told
    Ended,     // the wrapper was asked to end and ended the run: no failure of the session
};

struct HostVerdict {
    HostRunEnd end = HostRunEnd::Failed;
    std::string why;  // for Failed: "could not be started: ...", "exit 127 with no output", ...
};

// A run failed when it could not be started, ended with a non-zero code (a
// missing interpreter's 127, a command script's 9009, a signal's 128+N) or hit
// the time limit, unless its output holds a marker: then the session did answer,
// and asking again would send the answer twice. A failed run whose output holds
// no marker sent nothing on, so giving the message again doubles nothing. A run
// ended because the wrapper was asked to end is Ended on the same terms, whatever
// its exit code: one that exited 0 as it was asked may not have finished.
HostVerdict judge_host_run(const ChildOutcome& run);

// The failed runs in a row of one message, told apart by the text the inner poll
// printed for it (a message put back prints as the same text again).
class FailedRuns {
public:
    // Counts one more failed run of `message` (a different message starts again
    // at 1) and gives the count; `now` is kept as the time of the first.
    std::uint32_t add(std::string_view message, const std::string& now);
    // A message answered, or one set aside: the next failure counts from 1.
    void clear() { count_ = 0; }
    const std::string& first_failed_at() const { return first_; }

private:
    std::size_t hash_ = 0;
    std::size_t size_ = 0;
    std::uint32_t count_ = 0;
    std::string first_;
};

// The final commune an init_signoff event carries (the text after
// "FINAL COMMUNE:<br>", as sent); nothing when the text is no such event or its
// commune is empty or blank.
std::optional<std::string> final_commune_of(std::string_view signoff);

// What the psyche's spool keeps of a final commune whose final session did not
// run: a commune message, which no start drops as a stale signoff.
std::string kept_final_commune(std::string_view timestamp, std::string_view commune);

// "from bob", or "sent without a sender".
std::string sender_text(std::string_view from);

// Self's one message about a message its psyche's session failed on
// MAX_FAILED_RUNS_PER_MESSAGE times in a row: which (sender, size, when), why
// (the last failure) and where it is kept.
struct SetAside {
    std::string psyche_id;
    std::string from;
    std::size_t bytes = 0;
    std::string first_failed_at;
    std::uint32_t failures = 0;
    std::string why;
    std::string spool_file;
    std::int64_t row = 0;
};
std::string set_aside_notice(const SetAside& s);

// Self's message about a failed message that could not be kept at all.
std::string lost_notice(std::string_view psyche_id, std::string_view from, std::size_t bytes, std::string_view why,
                        std::string_view error);

// Self's message about a final session that did not run: where its commune is
// kept, or, when it could not be kept, the commune itself.
std::string final_kept_notice(std::string_view psyche_id, std::string_view why, std::size_t bytes,
                              std::string_view spool_file, std::int64_t row);
std::string final_returned_notice(std::string_view psyche_id, std::string_view why, std::string_view error,
                                  std::string_view commune);

}  // namespace quill::wrapper
