#include "app/dispatch.h"

#include <variant>

#include "cli/cli.h"
#include "cli/grammar.h"
#include "app/handlers.h"
#include "cli/help.h"
#include "cli/parser.h"

namespace quill::cli {
namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

void write_all(std::FILE* stream, const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

}  // namespace

const Handlers& default_handlers() {
    static const Handlers table{
        .setup = &run_setup,
        .poll = &run_poll,
        .send = &run_send,
        .ring = &run_ring,
        .list = &run_list,
        .whoami = &run_whoami,
        .stop = &run_stop,
        .cleanup_session = &run_cleanup_session,
        .gsd_setup = &run_gsd_setup,
        .reboot = &run_reboot,
        .signoff = &run_signoff,
        .stash = &run_stash,
        .reply = &run_reply,
        .session_resume = &run_session_resume,
        .plugin_session_start = &run_plugin_session_start,
        .new_alarm = &run_new_alarm,
        .hook_subagent_start = &run_hook_subagent_start,
        .hook_subagent_stop = &run_hook_subagent_stop,
        .list_working = &run_list_working,
        .psyche_wrapper = &run_psyche_wrapper,
        .spine_wrapper = &run_spine_wrapper,
        .touch_wrapper = &run_touch_wrapper,
        .hook_check = &run_hook_check,
        .hook_idle = &run_hook_idle,
        .hook_prompt = &run_hook_prompt,
        .doctor = &run_doctor,
        .echo_commune = &run_echo_commune,
        .live_start = &run_live_start,
        .live_stop = &run_live_stop,
        .live_list = &run_live_list,
        .live_commune = &run_live_commune,
        .live_pulse_wait = &run_live_pulse_wait,
        .live_list_psyches = &run_live_list_psyches,
        .live_context_save = &run_live_context_save,
        .live_psyche_download = &run_live_psyche_download,
        .live_clear_psyche = &run_live_clear_psyche,
        .live_revive = &run_live_revive,
        .live_boot_spine = &run_live_boot_spine,
        .live_signoff = &run_live_signoff,
        .live_amend_signoff = &run_live_amend_signoff,
        .live_fork = &run_live_fork,
        .live_pick_spec = &run_live_pick_spec,
    };
    return table;
}

int dispatch_live(const LiveCommand& command, const Handlers& h) {
    return std::visit(Overloaded{
                          [&](const live::Start& c) { return h.live_start(c); },
                          [&](const live::Stop& c) { return h.live_stop(c); },
                          [&](const live::List& c) { return h.live_list(c); },
                          [&](const live::Commune& c) { return h.live_commune(c); },
                          [&](const live::PulseWait& c) { return h.live_pulse_wait(c); },
                          [&](const live::ListPsyches& c) { return h.live_list_psyches(c); },
                          [&](const live::ContextSave& c) { return h.live_context_save(c); },
                          [&](const live::PsycheDownload& c) { return h.live_psyche_download(c); },
                          [&](const live::ClearPsyche& c) { return h.live_clear_psyche(c); },
                          [&](const live::Revive& c) { return h.live_revive(c); },
                          [&](const live::BootSpine& c) { return h.live_boot_spine(c); },
                          [&](const live::Signoff& c) { return h.live_signoff(c); },
                          [&](const live::AmendSignoff& c) { return h.live_amend_signoff(c); },
                          [&](const live::Fork& c) { return h.live_fork(c); },
                          [&](const live::PickSpec& c) { return h.live_pick_spec(c); }
                      },
                      command);
}

int dispatch(const Commands& command, const Handlers& h) {
    return std::visit(Overloaded{
                          [&](const Setup& c) { return h.setup(c); },
                          [&](const Poll& c) { return h.poll(c); },
                          [&](const Send& c) { return h.send(c); },
                          [&](const Ring& c) { return h.ring(c); },
                          [&](const List& c) { return h.list(c); },
                          [&](const Whoami& c) { return h.whoami(c); },
                          [&](const Stop& c) { return h.stop(c); },
                          [&](const CleanupSession& c) { return h.cleanup_session(c); },
                          [&](const GsdSetup& c) { return h.gsd_setup(c); },
                          [&](const Reboot& c) { return h.reboot(c); },
                          [&](const Signoff& c) { return h.signoff(c); },
                          [&](const Stash& c) { return h.stash(c); },
                          [&](const Reply& c) { return h.reply(c); },
                          [&](const SessionResume& c) { return h.session_resume(c); },
                          [&](const PluginSessionStart& c) { return h.plugin_session_start(c); },
                          [&](const Live& c) { return dispatch_live(c.command, h); },
                          [&](const NewAlarm& c) { return h.new_alarm(c); },
                          [&](const HookSubagentStart& c) { return h.hook_subagent_start(c); },
                          [&](const HookSubagentStop& c) { return h.hook_subagent_stop(c); },
                          [&](const ListWorking& c) { return h.list_working(c); },
                          [&](const PsycheWrapper& c) { return h.psyche_wrapper(c); },
                          [&](const SpineWrapper& c) { return h.spine_wrapper(c); },
                          [&](const TouchWrapper& c) { return h.touch_wrapper(c); },
                          [&](const HookCheck& c) { return h.hook_check(c); },
                          [&](const HookIdle& c) { return h.hook_idle(c); },
                          [&](const HookPrompt& c) { return h.hook_prompt(c); },
                          [&](const Doctor& c) { return h.doctor(c); },
                          [&](const EchoCommune& c) { return h.echo_commune(c); }
                      },
                      command);
}

int run_entry(const std::vector<std::string>& argv, const Handlers& handlers, std::FILE* out, std::FILE* err) {
    auto cli = parse_cli_from(argv);
    if (!cli) {
        const bool display = is_display(cli.error().kind);
        write_all(display ? out : err, cli.error().output);
        return display ? 0 : 1;
    }
    if (!cli->command) {
        const CommandDecl root = build_cli_command();
        write_all(out, render_help(root, bin_name(root, argv)));
        return 0;
    }
    return dispatch(*cli->command, handlers);
}

}  // namespace quill::cli
