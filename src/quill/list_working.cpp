/*
 * Lists perches whose record state is working. select_working drops every other record and, when a
 * self id is given, every id that is not one of its workers, then sorts them by sort_key.
 * run_list_working validates the self id before opening the state directory, then prints one
 * format_line per selected perch along with its online status.
 */
#include "quill/list_working.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/id_validate.h"
#include "common/presence.h"
#include "common/state_dir.h"

namespace quill::working {
namespace {

// (prefix, worker number or -1, id): workers of one prefix in numeric order.
std::tuple<std::string_view, long long, std::string_view> sort_key(std::string_view id) {
    // An id splits only when its tail after the last "-w" is all digits. Example: x-w2 gives (x,
    // 2) and x-w10 gives (x, 10), so w2 sorts before w10, while the plain id x gives (x, -1) and
    // sorts ahead of its workers.
    const auto at = id.rfind("-w");
    if (at != std::string_view::npos && at > 0 && is_worker_of(id, id.substr(0, at))) {
        const auto digits = id.substr(at + 2);
        long long n = 0;
        // At most 18 digits are summed, which always fits a long long. Longer numbers get -2,
        // placing them ahead of the plain prefix; the full id then orders them among themselves.
        for (char c : digits.substr(0, 18)) n = n * 10 + (c - '0');
        return {id.substr(0, at), digits.size() > 18 ? -2 : n, id};
    }
    return {id, -1, id};
}

}  // namespace

bool is_worker_of(std::string_view id, std::string_view self_id) {
    // An empty self id is rejected, so "-w5" is never a worker of "".
    if (self_id.empty() || !id.starts_with(self_id)) return false;
    const auto rest = id.substr(self_id.size());
    // Size 2 means "-w" with no digits after it.
    if (!rest.starts_with("-w") || rest.size() == 2) return false;
    return std::ranges::all_of(rest.substr(2), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<std::pair<std::string, InfoJson>> select_working(std::vector<std::pair<std::string, InfoJson>> perches,
                                                              const std::optional<std::string>& self_id) {
    std::erase_if(perches, [&](const auto& p) {
        return p.second.state != PerchState::Working || (self_id && !is_worker_of(p.first, *self_id));
    });
    std::ranges::sort(perches, [](const auto& a, const auto& b) { return sort_key(a.first) < sort_key(b.first); });
    return perches;
}

std::string format_line(std::string_view id, bool online, const PidValue& pid) {
    // The pid is either a number or a text value (such as "BUSY") and is printed as it stands.
    const std::string pid_text = std::holds_alternative<std::uint32_t>(pid) ? std::to_string(std::get<std::uint32_t>(pid))
                                                                           : std::get<std::string>(pid);
    return fmt::format("{}\t{}\tpid={}", id, online ? "online" : "offline", pid_text);
}

}  // namespace quill::working

namespace quill {

int run_list_working(const cli::ListWorking& cmd, const OpenStateDir& open_state) {
    // A bad self id fails before the state directory is opened.
    if (cmd.self_id)
        if (auto ok = validate_agent_id(*cmd.self_id); !ok) return cmd::fail(fmt::format("invalid agent id '{}'", ok.error()));
    const StateDir state = open_state();
    for (const auto& [id, info] : working::select_working(enumerate_perches(state), cmd.self_id))
        fmt::print("{}\n", working::format_line(id, perch_shows_online(state, id), info.pid));
    return 0;
}

}  // namespace quill
