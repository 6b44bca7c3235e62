#pragma once
// One handler per command variant. Each takes the parsed fields and returns the
// process's exit code (0 success, 1 failure; 2 only for poll's handoff deferral).
// A handler's definition lives in the module that implements the command; the
// ones not written yet are stubs in cli/handlers_pending.cpp.
#include "cli/commands.h"

namespace quill {

int run_setup(const cli::Setup& cmd);  // setup
int run_poll(const cli::Poll& cmd);  // poll
int run_send(const cli::Send& cmd);  // send
int run_ring(const cli::Ring& cmd);  // ring
int run_list(const cli::List& cmd);  // list
int run_whoami(const cli::Whoami& cmd);  // whoami
int run_stop(const cli::Stop& cmd);  // stop
int run_cleanup_session(const cli::CleanupSession& cmd);  // cleanup-session
int run_gsd_setup(const cli::GsdSetup& cmd);  // gsd-setup
int run_reboot(const cli::Reboot& cmd);  // reboot
int run_signoff(const cli::Signoff& cmd);  // signoff
int run_stash(const cli::Stash& cmd);  // stash
int run_reply(const cli::Reply& cmd);  // reply
int run_session_resume(const cli::SessionResume& cmd);  // session-resume
int run_plugin_session_start(const cli::PluginSessionStart& cmd);  // plugin-session-start
int run_new_alarm(const cli::NewAlarm& cmd);  // new-alarm
int run_hook_subagent_start(const cli::HookSubagentStart& cmd);  // hook-subagent-start
int run_hook_subagent_stop(const cli::HookSubagentStop& cmd);  // hook-subagent-stop
int run_list_working(const cli::ListWorking& cmd);  // list-working
int run_psyche_wrapper(const cli::PsycheWrapper& cmd);  // _psyche-wrapper
int run_spine_wrapper(const cli::SpineWrapper& cmd);  // _spine-wrapper
int run_touch_wrapper(const cli::TouchWrapper& cmd);  // _touch-wrapper
int run_hook_check(const cli::HookCheck& cmd);  // hook-check
int run_hook_idle(const cli::HookIdle& cmd);  // hook-idle
int run_hook_prompt(const cli::HookPrompt& cmd);  // hook-prompt
int run_doctor(const cli::Doctor& cmd);  // doctor
int run_echo_commune(const cli::EchoCommune& cmd);  // _echo-commune

int run_live_start(const cli::live::Start& cmd);  // live start
int run_live_stop(const cli::live::Stop& cmd);  // live stop
int run_live_list(const cli::live::List& cmd);  // live list
int run_live_commune(const cli::live::Commune& cmd);  // live commune
int run_live_pulse_wait(const cli::live::PulseWait& cmd);  // live pulse-wait
int run_live_list_psyches(const cli::live::ListPsyches& cmd);  // live list-psyches
int run_live_context_save(const cli::live::ContextSave& cmd);  // live context-save
int run_live_psyche_download(const cli::live::PsycheDownload& cmd);  // live psyche-download
int run_live_clear_psyche(const cli::live::ClearPsyche& cmd);  // live clear-psyche
int run_live_revive(const cli::live::Revive& cmd);  // live revive
int run_live_boot_spine(const cli::live::BootSpine& cmd);  // live boot-spine
int run_live_signoff(const cli::live::Signoff& cmd);  // live signoff
int run_live_amend_signoff(const cli::live::AmendSignoff& cmd);  // live amend-signoff
int run_live_fork(const cli::live::Fork& cmd);  // live fork
int run_live_pick_spec(const cli::live::PickSpec& cmd);  // live pick-spec

}  // namespace quill
