#pragma once
// One-shot alarms: scheduling, and the firing of due alarms into the agent's own
// spool as "TIMED PULSE (target=...; fired=...): ..." messages. The file itself
// (format, reader, writer, lock) is common/alarm_file.h.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/alarm_file.h"

namespace quill {

// ---- Scheduling (pure apart from the clock) ----

// The smallest epoch strictly after now_epoch_secs(); nothing when no entry lies in
// the future (the empty list included).
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries);

// Entries due at `now` (epoch <= now) and those still pending, each in list order.
struct DueSplit {
    std::vector<AlarmEntry> due;
    std::vector<AlarmEntry> pending;
};
DueSplit split_due(const std::vector<AlarmEntry>& entries, std::int64_t now);

// `current` without the `fired` entries: for each fired entry, the first
// remaining entry with the same epoch and message is taken out (one occurrence
// per fired entry). Everything else keeps its order.
std::vector<AlarmEntry> remove_fired(std::vector<AlarmEntry> current, const std::vector<AlarmEntry>& fired);

// "TIMED PULSE (target={}; fired={}): {}".
std::string compose_timed_pulse(std::string_view target_time, std::string_view fired_time, std::string_view message);

// The due time shown in a fired alarm: local "%Y-%m-%dT%H:%M:%S%:z", or
// "epoch <n>" for an instant the platform cannot place in local time.
std::string alarm_time_text(std::int64_t epoch);

// The list as the drain's trace shows it: "[(epoch, "message"), ...]", the
// message quoted with backslash escapes.
std::string debug_entries(const std::vector<AlarmEntry>& entries);

// ---- Firing (writes to the spool) ----

// Stores one alarm in the spool of perch `target_id` in `state`'s roost, with `target_id` as the
// sender; true when it is stored. No failure escapes to the caller: a spool error
// prints "[FIRE-ERROR] spool write failed for <id>: <error>" and any exception
// (a stop included) "[FIRE-PANIC] <id>: <detail>" on standard error. While
// tracing, "[FIRE] ..." lines go to standard error too. A roost folder that
// cannot be created stops the process ("Failed to create roost directory").
bool fire_alarm(const StateDir& state, const AlarmEntry& entry, std::string_view target_id);

// What one holder of an alarm list remembers from one drain to the next.
struct AlarmDrainNotes {
    // The alarm file's lock could not be taken and that was said; cleared once the
    // lock is taken again, so a later failure is said anew.
    bool lock_failure_said = false;
};

// The listener's per-turn duty. An empty `cache` returns at once and touches no
// file, and so does a cache in which nothing is due. Otherwise, under the alarm
// file's lock, the file at `path` is read again and the due entries IT holds are
// fired, never the cache's own: another poll of the same perch may have fired and
// written out the cached ones meanwhile. The stored entries are taken out of what
// the file holds (so an alarm another process added survives, and one that could
// not be stored stays due for a later drain), that list is written back when
// anything was stored, and `cache` becomes the file's list. A file that is missing
// or blank holds nothing: nothing fires and `cache` is emptied. A file that cannot
// be read or parsed is never written over and fires nothing: it is named once on
// standard error and `cache` is emptied. A lock that cannot be taken fires
// nothing and leaves `cache` and the file as they are, so their due alarms fire
// once it can be taken; it is said on standard error once, as `notes` remembers,
// until the lock is taken again. Traces "[DRAIN-DEBUG] ..." lines while tracing.
// Returns how many due alarms were left due, unstored or waiting for the lock (a
// caller waits before trying again).
std::size_t drain_due_into_cache(const StateDir& state, std::vector<AlarmEntry>& cache, std::string_view target_id,
                                 const std::filesystem::path& path, AlarmDrainNotes& notes);

}  // namespace quill
