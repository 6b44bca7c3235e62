// `live boot-spine <ID>`: starts the Spine supervisor detached and prints its pid.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cli/argv.h"
#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "live/spine/spine.h"
#include "platform/process.h"
#include "platform/run.h"

namespace quill {

namespace spine {

std::expected<std::uint32_t, std::string> boot(const StateDir& state, const std::string& id) {
    using Clock = std::chrono::steady_clock;
    if (auto ok = validate_agent_id(id); !ok) return std::unexpected(fmt::format("invalid agent id '{}'", ok.error()));
    const std::string touch = touch_id_for(id);
    if (auto ok = validate_agent_id(touch); !ok)
        return std::unexpected(fmt::format("spine id '{}' is too long for its touch id '{}'", id, touch));
    if (auto pid = running_pid(state, id, PerchState::Spine))
        return std::unexpected(fmt::format("spine {} is already running (pid {})", id, *pid));

    // The inherited environment (an empty list): the Spine and its children see what we see.
    platform::RunOptions options;
    options.args = cli::build_spine_wrapper_argv(id, touch);
    options.detached = true;
    const auto started = platform::run_process(platform::own_executable(), options);
    if (!started) return std::unexpected(fmt::format("cannot start the spine: {}", started.error()));
    const std::uint32_t* pid = &started->pid;

    // Report success only once the Spine serves its perch, so the caller can rely on it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (running_pid(state, id, PerchState::Spine) != *pid) {
        if (!platform::is_process_alive(*pid))
            return std::unexpected(
                fmt::format("spine {} ended at start; see {}", id, log_path(state, id, PerchState::Spine).string()));
        if (Clock::now() >= deadline)
            return std::unexpected(fmt::format("spine {} (pid {}) did not come up within 10 s", id, *pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return *pid;
}

}  // namespace spine

int run_live_boot_spine(const cli::live::BootSpine& cmd, const OpenStateDir& open_state) {
    if (auto ok = validate_agent_id(cmd.id); !ok) return cmd::fail(fmt::format("invalid agent id '{}'", ok.error()));
    const auto pid = spine::boot(open_state(), cmd.id);
    if (!pid) return cmd::fail(pid.error());
    fmt::print("spine {} started: pid {} (touch {})\n", cmd.id, *pid, spine::touch_id_for(cmd.id));
    return 0;
}

}  // namespace quill
