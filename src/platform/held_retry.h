#pragma once
// How long a change of a file's name that another holder refuses is tried again,
// and which refusals are another holder's.
// On Windows a reader holding the target of a rename refuses the classic rename,
// and a program holding a file without delete sharing (a virus scanner, an
// indexer, a database library) refuses its removal and renaming, until it lets
// go. They hold it only for a moment, but a loaded machine stretches a moment
// into seconds: the win32 file layer waits by this schedule. Pure, so that the
// schedule is tested on every system.
#include <chrono>
#include <optional>

namespace quill::platform {

// Each wait is `step` longer than the one before, up to `longest` (a holder that
// lets go is met soon after); no try is begun once `budget` has passed since the
// first one began.
struct HeldRetry {
    std::chrono::milliseconds step{25};
    std::chrono::milliseconds longest{50};
    std::chrono::milliseconds budget{10'000};
};

// The wait before the next try, after `refusals` refusals in a row (1 after the
// first try) and `elapsed` since the first try began; none once the budget is
// spent, and the caller gives up with the last refusal. A wait never runs past
// the budget, so the last try is made as it ends.
std::optional<std::chrono::milliseconds> held_retry_wait(int refusals, std::chrono::milliseconds elapsed,
                                                         const HeldRetry& schedule = {});

// What refused a rename or removal, as the system said it.
enum class Refusal {
    SharingViolation,  // a holder opened the file without sharing what the change needs
    AccessDenied,      // a holder maps, runs or is deleting the file, or the file's own mark or rights forbid it
    RemovedFilesLeft,  // a folder that holds only removed files whose readers have not let go yet
    Other,
};

// A refusal and what is known of the file it concerns (the target of a replace,
// the name removed) when it came.
struct RefusalSeen {
    Refusal refusal = Refusal::Other;
    bool read_only = false;       // marked read-only: refused until someone takes the mark away
    bool own_executable = false;  // the file this very process runs from: refused while it runs
};

// Whether the refusal is another holder's, which ends when that holder lets go,
// and so is worth waiting out by the schedule above. A read-only mark, and this
// process's own running executable (the version trampoline's backfill copies
// over it, and expects that to fail), refuse for longer than any wait: the change
// is tried once, and its failure said at once instead of after ten seconds.
bool refusal_may_end(const RefusalSeen& seen);

}  // namespace quill::platform
