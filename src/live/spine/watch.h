#pragma once
// The supervisor's pure decisions: how often an action may repeat, and when the
// health check calls a psyche's wrapper dead.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quill::spine {

// At most `limit` actions per key within any `window`: a sliding window of the
// times the allowed actions happened.
class RateWindow {
public:
    using Clock = std::chrono::steady_clock;
    RateWindow(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}

    // True, and the action counted, when fewer than `limit` happened in the window
    // ending at `now`; false (nothing counted) otherwise.
    bool allow(const std::string& key, Clock::time_point now);

private:
    std::size_t limit_;
    Clock::duration window_;
    std::map<std::string, std::deque<Clock::time_point>> times_;
};

// What one scan saw of one ready psyche.
struct WrapperSighting {
    std::string psyche_id;
    std::optional<std::uint32_t> pid;  // from the pid file; nothing when missing or unreadable
    bool alive = false;                // the pid names our program
};

// Calls a wrapper dead only when the same pid is seen dead on two scans in a row
// (a wrapper between two inner polls, or one whose pid file is being rewritten
// by a handoff, is never reported), and reports each death once. A new pid in the
// file starts afresh; a psyche missing from a scan is forgotten. A psyche without
// a readable pid file is never reported: there is no evidence either way.
class DeathWatch {
public:
    // The psyche ids to report after this scan, in the order seen.
    std::vector<std::string> scan(const std::vector<WrapperSighting>& sightings);

private:
    struct State {
        std::uint32_t pid = 0;
        unsigned dead_scans = 0;
        bool reported = false;
    };
    std::map<std::string, State> states_;
};

}  // namespace quill::spine
