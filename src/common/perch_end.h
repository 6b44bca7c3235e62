#pragma once
// Ending the process that serves a perch, from another process (stop, live stop,
// signoff, session cleanup, reboot). It is asked to end first: a poll then prints
// the message it has taken or puts it back, stores the frames queued behind it,
// removes its registry row and marks its record, so nothing it holds is lost. Only
// one that has not gone within a short grace is ended at once. Whatever it did not
// tidy itself (ended at once, or on Windows, where no request reaches it) is
// tidied here: no registry row or record is left naming the ended process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "common/state_dir.h"
#include "platform/run.h"

namespace quill {

// How long an asked poll has to finish: ample for printing one message and
// storing what is queued, short for a person waiting on a stop.
inline constexpr std::chrono::milliseconds PERCH_END_GRACE{3000};

// Ends `pid`, which perch `id`'s record or registry row names, when it is a running
// process of this program and `confirm()` holds (asked again before each signal),
// as platform::end_own_program_if does. Then, unless `pid` still runs as the
// perch's (this process, or one whose signal failed), removes the row of `id` that
// names `pid`, and, when it was ended here, turns a record of `id` naming `pid` to
// "BUSY", as the process's own end does.
platform::EndOutcome end_perch_process(const StateDir& state, std::string_view id, std::uint32_t pid,
                                       const std::function<bool()>& confirm,
                                       std::chrono::milliseconds grace = PERCH_END_GRACE);

}  // namespace quill
