// Stubs for the handlers whose commands are not implemented yet: one per
// function, so moving a handler into its real module deletes exactly one stub.
#include <cstdio>

#include "cli/handlers.h"

namespace quill {
namespace {

int not_available(const char* command) {
    std::fprintf(stderr, "quill: %s is not available yet\n", command);
    return 1;
}

}  // namespace

int run_cleanup_session(const cli::CleanupSession&) { return not_available("cleanup-session"); }
int run_gsd_setup(const cli::GsdSetup&) { return not_available("gsd-setup"); }
int run_reboot(const cli::Reboot&) { return not_available("reboot"); }
int run_session_resume(const cli::SessionResume&) { return not_available("session-resume"); }
int run_plugin_session_start(const cli::PluginSessionStart&) { return not_available("plugin-session-start"); }
int run_hook_subagent_start(const cli::HookSubagentStart&) { return not_available("hook-subagent-start"); }
int run_hook_subagent_stop(const cli::HookSubagentStop&) { return not_available("hook-subagent-stop"); }
int run_list_working(const cli::ListWorking&) { return not_available("list-working"); }
int run_spine_wrapper(const cli::SpineWrapper&) { return not_available("_spine-wrapper"); }
int run_touch_wrapper(const cli::TouchWrapper&) { return not_available("_touch-wrapper"); }
int run_hook_check(const cli::HookCheck&) { return not_available("hook-check"); }
int run_hook_idle(const cli::HookIdle&) { return not_available("hook-idle"); }
int run_hook_prompt(const cli::HookPrompt&) { return not_available("hook-prompt"); }
int run_doctor(const cli::Doctor&) { return not_available("doctor"); }
int run_echo_commune(const cli::EchoCommune&) { return not_available("_echo-commune"); }

int run_live_boot_spine(const cli::live::BootSpine&) { return not_available("live boot-spine"); }

}  // namespace quill
