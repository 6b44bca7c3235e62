// Handlers of `live start`, `live revive`, `live stop`, `live fork` and `_psyche-wrapper`.
#include <fmt/format.h>

#include "cli/commands.h"
#include "common/state_dir.h"
#include "live/start.h"
#include "live/wrapper/real_host.h"
#include "platform/diagnostic.h"

namespace quill {

namespace {

// Returns the exit code for a command whose core yields text or an error. On success the text goes
// to standard output with a line feed and the result is 0. On error the message goes through
// platform::say, prefixed "live <command>: ", and the result is 1.
int report(const char* command, const std::expected<std::string, std::string>& outcome) {
    if (!outcome) {
        platform::say(fmt::format("live {}: {}", command, outcome.error()));
        return 1;
    }
    fmt::print("{}\n", *outcome);
    return 0;
}

}  // namespace

int run_live_start(const cli::live::Start& cmd, const OpenStateDir& open_state) {
    return report("start", live::start_live_agent(open_state, cmd.id, cmd.period, agent_ids::BumpKind::Start));
}

int run_live_revive(const cli::live::Revive& cmd, const OpenStateDir& open_state) {
    return report("revive", live::start_live_agent(open_state, cmd.id, cmd.period, agent_ids::BumpKind::Revive));
}

int run_live_stop(const cli::live::Stop& cmd, const OpenStateDir& open_state) {
    // With --all, every live agent is stopped even after one fails. Since report gives only 0 or
    // 1, or-ing the codes gives 1 when any stop failed. An empty list prints its note and still
    // exits 0.
    if (cmd.all) {
        int rc = 0;
        const auto ids = live::live_agent_ids(open_state());
        if (ids.empty()) fmt::print("No live agents to stop\n");
        for (const auto& id : ids) rc |= report("stop", live::stop_live_agent(open_state, id));
        return rc;
    }
    // Without --all an id is required; nothing is opened or stopped when it is absent.
    if (!cmd.id) {
        platform::say("live stop: give an agent id or --all");
        return 1;
    }
    return report("stop", live::stop_live_agent(open_state, *cmd.id));
}

int run_live_fork(const cli::live::Fork& cmd, const OpenStateDir& open_state) {
    // A bad period is refused before anything is copied.
    if (auto period = live::choose_period(cmd.period); !period) {
        platform::say(fmt::format("live fork: {}", period.error()));
        return 1;
    }
    // The files are copied before the new agent is started, so a failed copy exits here without
    // starting anything.
    if (auto forked = live::fork_files_only(open_state, cmd.src, cmd.new_id); !forked) {
        platform::say(fmt::format("live fork: {}", forked.error()));
        return 1;
    }
    // The copy starts as a fresh Start under its new id, not as a Revive.
    return report("fork", live::start_live_agent(open_state, cmd.new_id, cmd.period, agent_ids::BumpKind::Start));
}

int run_psyche_wrapper(const cli::PsycheWrapper& cmd, const OpenStateDir& open_state) {
    return wrapper::run_psyche_wrapper_process(open_state, cmd.self_id, cmd.period, cmd.gen, cmd.session_name);
}

}  // namespace quill
