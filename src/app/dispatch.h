#pragma once
// Dispatch: each parsed command reaches its own handler. The handlers are read
// from a table so tests can put recorders in place of the real ones.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"

namespace quill::cli {

struct Handlers {
    int (*setup)(const Setup&);
    int (*poll)(const Poll&);
    int (*send)(const Send&);
    int (*ring)(const Ring&);
    int (*list)(const List&);
    int (*whoami)(const Whoami&);
    int (*stop)(const Stop&);
    int (*cleanup_session)(const CleanupSession&);
    int (*gsd_setup)(const GsdSetup&);
    int (*reboot)(const Reboot&);
    int (*signoff)(const Signoff&);
    int (*stash)(const Stash&);
    int (*reply)(const Reply&);
    int (*session_resume)(const SessionResume&);
    int (*plugin_session_start)(const PluginSessionStart&);
    int (*new_alarm)(const NewAlarm&);
    int (*hook_subagent_start)(const HookSubagentStart&);
    int (*hook_subagent_stop)(const HookSubagentStop&);
    int (*list_working)(const ListWorking&);
    int (*psyche_wrapper)(const PsycheWrapper&);
    int (*spine_wrapper)(const SpineWrapper&);
    int (*touch_wrapper)(const TouchWrapper&);
    int (*hook_check)(const HookCheck&);
    int (*hook_idle)(const HookIdle&);
    int (*hook_prompt)(const HookPrompt&);
    int (*doctor)(const Doctor&);
    int (*echo_commune)(const EchoCommune&);
    int (*live_start)(const live::Start&);
    int (*live_stop)(const live::Stop&);
    int (*live_list)(const live::List&);
    int (*live_commune)(const live::Commune&);
    int (*live_pulse_wait)(const live::PulseWait&);
    int (*live_list_psyches)(const live::ListPsyches&);
    int (*live_context_save)(const live::ContextSave&);
    int (*live_psyche_download)(const live::PsycheDownload&);
    int (*live_clear_psyche)(const live::ClearPsyche&);
    int (*live_revive)(const live::Revive&);
    int (*live_boot_spine)(const live::BootSpine&);
    int (*live_signoff)(const live::Signoff&);
    int (*live_amend_signoff)(const live::AmendSignoff&);
    int (*live_fork)(const live::Fork&);
    int (*live_pick_spec)(const live::PickSpec&);
};

// The table of the real handlers (cli/handlers.h).
const Handlers& default_handlers();

// Calls the handler of the command's variant (of its live subcommand for `Live`)
// and returns its exit code.
int dispatch(const Commands& command, const Handlers& handlers = default_handlers());
int dispatch_live(const LiveCommand& command, const Handlers& handlers = default_handlers());

// One invocation: parses argv; prints help and version on `out` (exit 0) and a parse
// failure on `err` (exit 1), running nothing; otherwise dispatches and returns the
// handler's exit code. A parsed line without a command shows the root help.
int run_entry(const std::vector<std::string>& argv, const Handlers& handlers = default_handlers(),
              std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace quill::cli
