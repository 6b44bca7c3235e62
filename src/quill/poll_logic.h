#pragma once
// The decisions of the poll command, apart from its sockets and files: which
// line a delivery prints as, where a drop file is, when the next wait ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/handoff.h"
#include "common/protocol.h"

namespace quill::poll {

// The one line a delivery prints as (no newline): a pulse trigger or a typed
// event envelope holding no CR, LF or NUL unchanged, everything else as a `msg`
// event line whose sender is attribute-escaped and whose body is body-escaped,
// each with CR as "&#13;", LF left in the sender as "&#10;" and NUL as "&#0;",
// so one delivery is always one line.
// `d` is a frame payload or drained spool text split by split_wire_payload or
// split_sender_line.
std::string render_delivery_line(const WireParts& d);

// Drop files `<folder>/.claude/<self_id>-commune.md` then `-signoff.md` that exist,
// as (kind, canonical forward-slash path).
std::vector<std::pair<std::string, std::string>> scan_drop_files(const std::filesystem::path& folder,
                                                                 std::string_view self_id);

// The end of one wait: now + timeout, or earlier when the next alarm falls due
// sooner. Saturates instead of overflowing for huge timeouts.
std::chrono::steady_clock::time_point compute_loop_deadline(std::uint64_t timeout_ms,
                                                            std::optional<std::int64_t> next_alarm_epoch);

// Adds `d` to `t`, holding the result at the clock's maximum instead of overflowing.
std::chrono::steady_clock::time_point saturating_add(std::chrono::steady_clock::time_point t,
                                                     std::chrono::milliseconds d);

// What a poll does once the newer poll it handed over to has ended.
enum class AfterSuccessor {
    PassOn,            // end with the newer poll's exit code: its end is this poll's end
    StayOnOwnVersion,  // the newer version did not take over: poll on here, as at start
};
// `end` is how the newer poll ended, nothing when it could not be started. Its
// end is passed on when this poll was itself asked to end, when it ended well (0),
// when it ended on a termination passed on to it or from outside (a termination
// signal, an exit of 128 and above that a poll asked to end makes, a console's
// Ctrl+C status), and for a one-shot poll once the newer poll has claimed the
// perch (written its record): it may have printed the one message already, and a
// second would break the one-shot promise. Any other end (an ordinary failure, 1
// to 127, a crash of its own such as SIGSEGV, SIGABRT or an exception status, or
// no start at all) leaves this poll on its own version.
AfterSuccessor after_successor(const std::optional<handoff::ProgramEnd>& end, bool asked_to_end, bool once,
                              bool successor_claimed);


}  // namespace quill::poll
