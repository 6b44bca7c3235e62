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
                                 const std::filesystem::path& path) {
    const bool tracing = trace::enabled();
    if (tracing) line(fmt::format("[DRAIN-DEBUG] called with {} entries", cache.size()));
    if (cache.empty()) {
        if (tracing) line("[DRAIN-DEBUG] cache empty, returning early");
        return 0;
    }
    const std::int64_t now = now_epoch_secs();
    if (tracing) line(fmt::format("[DRAIN-DEBUG] now_secs()={}, entries: {}", now, debug_entries(cache)));
    DueSplit split = split_due(cache, now);
    if (split.due.empty()) {
        if (tracing) line(fmt::format("[DRAIN-DEBUG] fired=0, remaining={}", split.pending.size()));
        return 0;
    }
    // Held from the firing to the write-back: a `new-alarm` that read the list
    // before the due entries were taken out cannot write them back afterwards
    // (they would fire twice), nor can its own addition be overwritten.
    auto lock = lock_alarm_file(state, target_id);
    if (!lock) line(fmt::format("quill: alarms of {} fired without the alarm file's lock: {}", target_id, lock.error()));
    // Only an alarm that is stored leaves the list: one the spool would not take
    // stays, due, for a later drain, rather than being lost.
    std::vector<AlarmEntry> stored;
    for (const auto& e : split.due)
        if (fire_alarm(state, e, target_id)) stored.push_back(e);
    const std::size_t kept = split.due.size() - stored.size();
    if (tracing)
        line(fmt::format("[DRAIN-DEBUG] fired={}, remaining={}", stored.size(), split.pending.size() + kept));
    if (stored.empty()) return kept;

    // `new-alarm` may have added entries since the cache was loaded: start from
    // what the file holds now and take out only what was fired, rather than
    // replacing the file with the cache. A file that is gone or empty has nothing
    // to keep, so the cache's own remainder is written. A file that cannot be read
    // is never written over: what it holds is the user's to recover.
    AlarmFileRead fresh = read_alarm_file(state.disk(), path);
    switch (fresh.state) {
        case AlarmFileRead::State::Read:
            cache = remove_fired(std::move(fresh.entries), stored);
            break;
        case AlarmFileRead::State::Missing:
        case AlarmFileRead::State::Blank:
            cache = remove_fired(std::move(cache), stored);
            break;
        case AlarmFileRead::State::Unreadable:
        case AlarmFileRead::State::Malformed:
            line(fmt::format("quill: alarm file {} cannot be read ({}); left unchanged", path.string(),
                             fresh.error.empty() ? "not a JSON array of alarms" : fresh.error));
            cache.clear();
            return kept;
    }
    // Left unwritten, the fired alarms stay in the file: this poll keeps its own
    // list without them, but the next poll to load the file fires them again.
    if (auto written = write_back_checked(state.disk(), path, cache); !written)
        line(fmt::format("quill: alarms fired for {} stay in {}: {}", target_id, path.string(), written.error()));
    return kept;
}

}  // namespace quill
