// The hook commands. A hook never fails the host's hook: whatever happens, the
// command prints valid protocol (or nothing) and exits 0. The one exception is a
// broken environment (a state folder that cannot be created, a clock before
// 1970), which stops the process with its message like every command.
#include <exception>
#include <functional>

#include "cli/commands.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "platform/signals.h"
#include "quill/hooks/cleanup.h"
#include "quill/hooks/handover.h"
#include "quill/hooks/hook_input.h"
#include "quill/hooks/idle.h"
#include "quill/hooks/resume_context.h"
#include "quill/hooks/session_start.h"

namespace quill {
namespace {

int best_effort(const std::function<void()>& work) {
    // A host that stops reading must not kill the hook mid-write: the write
    // fails instead, and the hand-over stores what it could not show.
    platform::ignore_broken_pipe();
    try {
        work();
    } catch (const Stop&) {
        throw;
    } catch (const std::exception&) {
    }
    return 0;
}

}  // namespace

int run_plugin_session_start(const cli::PluginSessionStart&, const OpenStateDir& open_state) {
    return best_effort([&] { hooks::run_session_start(open_state); });
}

int run_session_resume(const cli::SessionResume&, const OpenStateDir& open_state) {
    return best_effort([&] { hooks::run_with_input(open_state, hooks::read_hook_stdin()); });
}

int run_hook_check(const cli::HookCheck&, const OpenStateDir& open_state) {
    return best_effort(
        [&] { hooks::hand_over_messages(open_state, hooks::read_hook_stdin(), hooks::HandoverForm::PreToolUseJson); });
}

int run_hook_prompt(const cli::HookPrompt&, const OpenStateDir& open_state) {
    return best_effort(
        [&] { hooks::hand_over_messages(open_state, hooks::read_hook_stdin(), hooks::HandoverForm::PlainText); });
}

int run_hook_session_end(const cli::HookSessionEnd&, const OpenStateDir& open_state) {
    return best_effort([&] { hooks::run_session_end(open_state, hooks::read_hook_stdin()); });
}

int run_hook_idle(const cli::HookIdle&, const OpenStateDir& open_state) {
    return best_effort([&] { hooks::run_idle_hook(open_state, hooks::read_hook_stdin()); });
}

// A subagent has no perch of its own: its hooks read their input (so the host
// never meets a closed pipe) and do nothing visible.
int run_hook_subagent_start(const cli::HookSubagentStart&, const OpenStateDir&) {
    return best_effort([] { (void)hooks::read_hook_stdin(); });
}

int run_hook_subagent_stop(const cli::HookSubagentStop&, const OpenStateDir&) {
    return best_effort([] { (void)hooks::read_hook_stdin(); });
}

int run_cleanup_session(const cli::CleanupSession& cmd, const OpenStateDir& open_state) {
    return best_effort([&] { hooks::run_cleanup(open_state, cmd.session_id); });
}

}  // namespace quill
