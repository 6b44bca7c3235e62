// Firing due alarms into the agent's own spool, and the listener's drain.
// Kept apart from the file code because it is the only alarm code that needs
// the spool.
#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "common/state_dir.h"
#include "common/spool.h"
#include "common/time.h"
#include "common/trace.h"
#include "quill/alarms.h"
#include "platform/diagnostic.h"

namespace quill {
namespace {

void line(const std::string& text) { platform::say(text); }

}  // namespace

bool fire_alarm(const StateDir& state, const AlarmEntry& entry, std::string_view target_id) {
    const std::string fired = local_iso_now();
    const std::string target = alarm_time_text(entry.epoch);
    const bool tracing = trace::enabled();
    if (tracing) line(fmt::format("[FIRE] epoch={} target={} message={}", entry.epoch, target, entry.message));
    const std::string body = compose_timed_pulse(target, fired, entry.message);
    // Outside the guard on purpose: a roost folder that cannot be created is a
    // broken environment, and that stops the process.
    (void)state.roost();
    // Nothing the store does may end the listener that fires the alarm.
    try {
        const auto result = spool_message(state, target_id, target_id, body);
        if (result) {
            if (tracing) line(fmt::format("[FIRE] spooled to {}", target_id));
            return true;
        }
        line(fmt::format("[FIRE-ERROR] spool write failed for {}: {}", target_id, result.error().to_string()));
    } catch (const std::exception& e) {
        line(fmt::format("[FIRE-PANIC] {}: {}", target_id, e.what()));
    } catch (...) {
        line(fmt::format("[FIRE-PANIC] {}: unknown failure while spooling", target_id));
    }
    return false;
}

std::size_t drain_due_into_cache(const StateDir& state, std::vector<AlarmEntry>& cache, std::string_view target_id,
                                 const std::filesystem::path& path, AlarmDrainNotes& notes) {
    const bool tracing = trace::enabled();
    if (tracing) line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
    if (cache.empty()) {
        if (tracing) line("[DRAIN-DEBUG] cache empty, returning early");
        return 0;
    }
    const std::int64_t now = now_epoch_secs();
    if (tracing) line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, debug_entries(cache)));
    const std::size_t cached_due = split_due(cache, now).due.size();
    if (cached_due == 0) {
        if (tracing) line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", cache.size()));
        return 0;
    }
    // Held from the reading to the write-back: a `new-alarm` that read the list
    // before the due entries were taken out cannot write them back afterwards
    // (they would fire twice), nor can its own addition be overwritten, and
    // another poll of this perch that fires meanwhile is done before this one looks.
    // Without it nothing fires: every poll of this perch would fire the same due
    // alarms at once, each printed as many times as polls run. They stay due, in
    // the cache and the file, and fire at a later drain that takes the lock. A
    // lock that stays out of reach is said once, not at every retry.
    auto lock = lock_alarm_file(state, target_id);
    if (!lock) {
        if (!notes.lock_failure_said)
            line(fmt::format("quill: alarms of {} wait until the alarm file's lock can be taken: {}", target_id,
                             lock.error()));
        notes.lock_failure_said = true;
        if (tracing) line(fmt::format("[DRAIN-DEBUG] no lock; fired=0, remaining={}", cache.size()));
        return cached_due;
    }
    notes.lock_failure_said = false;

    // The cache only says that something may be due. What fires is what the file
    // holds now: another poll of the same perch may have fired the cached entries
    // and written them out while this one waited for the lock, and firing from the
    // cache would store them a second time. A file that is gone or empty holds
    // nothing to fire; one that cannot be read is never written over (what it
    // holds is the user's to recover) and fires nothing until it reads again.
    AlarmFileRead fresh = read_alarm_file(state.disk(), path);
    switch (fresh.state) {
        case AlarmFileRead::State::Read: break;
        case AlarmFileRead::State::Missing:
        case AlarmFileRead::State::Blank:
            if (tracing) line("[DRAIN-DEBUG] the alarm file holds no alarm; nothing fired");
            cache.clear();
            return 0;
        case AlarmFileRead::State::Unreadable:
        case AlarmFileRead::State::Malformed:
            line(fmt::format("quill: alarm file {} cannot be read ({}); left unchanged", path.string(),
                             fresh.error.empty() ? "not a JSON array of alarms" : fresh.error));
            cache.clear();
            return 0;
    }
    const DueSplit split = split_due(fresh.entries, now);
    // Only an alarm that is stored leaves the list: one the spool would not take
    // stays, due, for a later drain, rather than being lost.
    std::vector<AlarmEntry> stored;
    for (const auto& e : split.due)
        if (fire_alarm(state, e, target_id)) stored.push_back(e);
    const std::size_t kept = split.due.size() - stored.size();
    if (tracing)
        line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", stored.size(), split.pending.size() + kept));
    cache = remove_fired(std::move(fresh.entries), stored);
    if (stored.empty()) return kept;
    // Left unwritten, the fired alarms stay in the file: this poll keeps its own
    // list without them, but the next poll to load the file fires them again.
    if (auto written = write_back_checked(state.disk(), path, cache); !written)
        line(fmt::format("quill: alarms fired for {} stay in {}: {}", target_id, path.string(), written.error()));
    return kept;
}

}  // namespace quill
