#pragma once
// Questions about perches answered without talking to them (is one online, does
// it exist, which exist, is an id a worker's), and the soft stop that takes a perch
// offline while keeping its record so messages can still be spooled for it.
//
// A perch is online while its folder holds the empty marker `ready` and the process
// behind it is alive. Nothing here creates a perch folder or a file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/state_dir.h"
#include "common/types.h"

namespace quill {

using PidAlive = std::function<bool(std::uint32_t)>;

// --- Pure decisions, on what was read from a perch folder ---------------------

// Strict: `ready`, a readable record, and a numeric pid that is alive (a text pid
// such as "BUSY" counts as online).
bool strict_presence(bool has_ready, const std::optional<InfoJson>& record, const PidAlive& alive);

// Lenient: `ready`, and then online unless the record names a numeric pid that is
// dead and no live `parent_pid` (an unreadable record or a text pid counts as online).
// A `parent_pid` of 0 or 1 is no live session.
bool lenient_presence(bool has_ready, const std::optional<InfoJson>& record, const PidAlive& alive);

// The one online rule of every listing (`list`, `list --online`, `list-working`,
// `live list`) and of `doctor`'s stale-perch check, so they never disagree:
// `ready`, a readable record, and something behind it still running. That is a
// poll of this program for the perch (`polled`: the record names only the poll
// that started last, and another may still run after that one has gone); else the
// listener the record names when it runs this program (`own_alive`: a stranger
// handed a dead poll's pid does not count); else the session process it records
// (`any_alive`); else, for a record naming no listener (a text pid such as "BUSY")
// and no session, nothing says it has ended. A recorded session pid of 0 or 1 is
// no session: 1 is what a process whose parent has ended is handed to.
bool shared_presence(bool has_ready, bool polled, const std::optional<InfoJson>& record, const PidAlive& own_alive,
                     const PidAlive& any_alive);

// A prefix, "-w" (its last occurrence, not at the start) and one or more ASCII digits.
// Case-sensitive: "-W1" is not a worker.
bool is_worker_perch(std::string_view id);

// The extension a soft stop looks at: the text after the last '.' of a file name;
// a name whose only '.' is its first character (".msg") and ".." have none.
std::optional<std::string_view> file_extension(std::string_view name);

// --- File-system operations -----------------------------------------------------
// Each reads the roost of the state directory it is handed.

// The strict test: used where "live right now" matters (the agent picker).
bool is_perch_online(const StateDir& state, std::string_view id);

// The lenient test: used to choose between delivering at once and spooling; a perch
// whose recorded process ended but whose session process still runs is reachable.
bool is_target_online(const StateDir& state, std::string_view id);

// Whether a poll of this program for perch `id` runs now: every poll holds the
// perch's polls lock (StateDir::polls_lock_file) shared while it runs, and the
// system drops it however the poll ends. Creates nothing.
bool perch_is_polled(const StateDir& state, std::string_view id);

// The shared rule on roost/<id>: the online column of every listing.
bool perch_shows_online(const StateDir& state, std::string_view id);

// Whether anything exists at roost/<id>/info.json (the file is not read).
bool info_file_exists(const StateDir& state, std::string_view id);

// Every roost folder (links to folders included) with a readable record and a
// UTF-8 name, as (folder name, record), in listing order; unsorted and unfiltered
// by readiness, liveness or kind. Empty when the roost cannot be listed.
std::vector<std::pair<std::string, InfoJson>> enumerate_perches(const StateDir& state);

// The roost folders (UTF-8 names) that hold an `info.json` that cannot be read as
// a record, in listing order: perches that exist but cannot be described.
std::vector<std::string> perches_with_unreadable_records(const StateDir& state);

// Removes `ready`, `poison`, `.idle-ready`, `.has-messages` and every file in
// `inbox/` whose extension is exactly "msg". Everything else stays: the record, the
// spool, the inbox folder and other files. Every failure is ignored. `id` is only
// for the caller's bookkeeping: the work is done on `perch_folder`, through `disk`.
void soft_stop_perch(platform::Disk& disk, const std::filesystem::path& perch_folder, std::string_view id);

}  // namespace quill
