// `live boot-spine <ID>`: starts the Spine supervisor detached and prints its pid.
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "cli/handlers.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/types.h"
#include "live/spine/spine.h"
#include "platform/process.h"
#include "quill/cmd_common.h"

namespace quill {

int run_live_boot_spine(const cli::live::BootSpine& cmd) {
    using Clock = std::chrono::steady_clock;
    if (auto ok = validate_agent_id(cmd.id); !ok) return cmd::fail(fmt::format("invalid agent id '{}'", ok.error()));
    const std::string touch = spine::touch_id_for(cmd.id);
    if (auto ok = validate_agent_id(touch); !ok)
        return cmd::fail(fmt::format("spine id '{}' is too long for its touch id '{}'", cmd.id, touch));
    if (auto pid = spine::running_pid(cmd.id, PerchState::Spine))
        return cmd::fail(fmt::format("spine {} is already running (pid {})", cmd.id, *pid));

    // The inherited environment (an empty list): the Spine and its children see what we see.
    auto pid = platform::spawn_detached_no_inherit(platform::own_executable(), {"_spine-wrapper", cmd.id, touch}, {});
    if (!pid) return cmd::fail(fmt::format("cannot start the spine: {}", pid.error()));

    // Report success only once the Spine serves its perch, so the caller can rely on it.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (spine::running_pid(cmd.id, PerchState::Spine) != *pid) {
        if (!platform::is_process_alive(*pid))
            return cmd::fail(fmt::format("spine {} ended at start; see {}", cmd.id,
                                         spine::log_path(cmd.id, PerchState::Spine).string()));
        if (Clock::now() >= deadline)
            return cmd::fail(fmt::format("spine {} (pid {}) did not come up within 10 s", cmd.id, *pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    fmt::print("spine {} started: pid {} (touch {})\n", cmd.id, *pid, touch);
    return 0;
}

}  // namespace quill
