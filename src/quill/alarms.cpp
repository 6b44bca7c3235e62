// The pure scheduling helpers of the alarms. Firing lives in alarms_fire.cpp,
// the one part that needs the spool.
#include "quill/alarms.h"

#include <fmt/format.h>

#include "common/debug_quote.h"
#include "common/time.h"

namespace quill {

// Example: with now at 100 and epochs 90, 150 and 120, the 90 is past and 120 wins. An entry at
// exactly now is not in the future.
std::optional<std::int64_t> next_pulse_epoch(const std::vector<AlarmEntry>& entries) {
    const std::int64_t now = now_epoch_secs();
    std::optional<std::int64_t> next;
    for (const auto& e : entries)
        if (e.epoch > now && (!next || e.epoch < *next)) next = e.epoch;
    return next;
}

DueSplit split_due(const std::vector<AlarmEntry>& entries, std::int64_t now) {
    DueSplit out;
    // An entry at exactly `now` counts as due.
    for (const auto& e : entries) (e.epoch > now ? out.pending : out.due).push_back(e);
    return out;
}

// A fired entry with no match in `current` is ignored. Equal entries are taken out one per fired
// copy, so of two identical alarms with one fired, one stays.
std::vector<AlarmEntry> remove_fired(std::vector<AlarmEntry> current, const std::vector<AlarmEntry>& fired) {
    for (const auto& f : fired) {
        for (auto it = current.begin(); it != current.end(); ++it) {
            if (*it == f) {
                current.erase(it);
                break;
            }
        }
    }
    return current;
}

std::string compose_timed_pulse(std::string_view target_time, std::string_view fired_time, std::string_view message) {
    return fmt::format("TIMED PULSE (target={}; fired={}): {}", target_time, fired_time, message);
}

std::string alarm_time_text(std::int64_t epoch) {
    // format_local_iso gives nothing for an instant it cannot place, and the raw epoch is shown
    // instead.
    if (auto text = format_local_iso(epoch)) return *text;
    return fmt::format("epoch {}", epoch);
}

std::string debug_entries(const std::vector<AlarmEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("({}, {})", entries[i].epoch, debug_quote(entries[i].message));
    }
    out += ']';
    return out;
}

}  // namespace quill
