/*
 * Holds the supervisor's two pure decisions: RateWindow drops each key's times that have left the
 * window before counting, and DeathWatch carries per-psyche state from scan to scan, dropping any
 * psyche a scan did not include.
 */
#include "live/spine/watch.h"

#include <set>

namespace quill::spine {

bool RateWindow::allow(const std::string& key, Clock::time_point now) {
    auto& times = times_[key];
    while (!times.empty() && now - times.front() >= window_) times.pop_front();
    if (times.size() >= limit_) return false;
    times.push_back(now);
    return true;
}

std::vector<std::string> DeathWatch::scan(const std::vector<WrapperSighting>& sightings) {
    std::vector<std::string> report;
    std::set<std::string> seen;
    for (const auto& s : sightings) {
        seen.insert(s.psyche_id);
        if (!s.pid || s.alive) {
            states_.erase(s.psyche_id);
            continue;
        }
        auto& st = states_[s.psyche_id];
        // A changed pid restarts the count: that pid reaches 1 now and 2 on the next dead scan,
        // and only then is reported.
        if (st.pid != *s.pid) st = State{*s.pid, 0, false};
        if (++st.dead_scans >= 2 && !st.reported) {
            st.reported = true;
            report.push_back(s.psyche_id);
        }
    }
    std::erase_if(states_, [&](const auto& entry) { return !seen.contains(entry.first); });
    return report;
}

}  // namespace quill::spine
