#pragma once
// The one list of the commands. A row names a command value's type
// (cli/commands.h) and its handler's slot: the slot `poll` is the table entry
// `Handlers::poll` and the handler `run_poll`. The command variants, the handler
// table with its declarations and defaults, and dispatch are all generated from
// these rows, so none of them can leave a command out.
//
// A new command is one struct in commands.h, one row here and its declaration in
// the grammar, which keeps its own order, help texts and options; a unit test
// holds the grammar's names and fields to these rows.

// The top-level subcommands, in grammar order, as X(Type, slot). `live` runs no
// handler of its own: it is the row LIVE(Live) and carries a LiveCommand.
#define QUILL_TOP_LEVEL_COMMANDS(X, LIVE)              \
    X(Setup, setup)                                    \
    X(Poll, poll)                                      \
    X(Send, send)                                      \
    X(Ring, ring)                                      \
    X(List, list)                                      \
    X(Whoami, whoami)                                  \
    X(Stop, stop)                                      \
    X(CleanupSession, cleanup_session)                 \
    X(GsdSetup, gsd_setup)                             \
    X(Reboot, reboot)                                  \
    X(Signoff, signoff)                                \
    X(Stash, stash)                                    \
    X(Reply, reply)                                    \
    X(SessionResume, session_resume)                   \
    X(PluginSessionStart, plugin_session_start)        \
    LIVE(Live)                                         \
    X(NewAlarm, new_alarm)                             \
    X(HookSubagentStart, hook_subagent_start)          \
    X(HookSubagentStop, hook_subagent_stop)            \
    X(ListWorking, list_working)                       \
    X(PsycheWrapper, psyche_wrapper)                   \
    X(SpineWrapper, spine_wrapper)                     \
    X(TouchWrapper, touch_wrapper)                     \
    X(HookCheck, hook_check)                           \
    X(HookIdle, hook_idle)                             \
    X(HookPrompt, hook_prompt)                         \
    X(HookSessionEnd, hook_session_end)                \
    X(Doctor, doctor)                                  \
    X(EchoCommune, echo_commune)

// The subcommands of `live`, in grammar order, as X(Type, slot).
#define QUILL_LIVE_COMMANDS(X)                         \
    X(live::Start, live_start)                         \
    X(live::Stop, live_stop)                           \
    X(live::List, live_list)                           \
    X(live::Commune, live_commune)                     \
    X(live::PulseWait, live_pulse_wait)                \
    X(live::ListPsyches, live_list_psyches)            \
    X(live::ContextSave, live_context_save)            \
    X(live::PsycheDownload, live_psyche_download)      \
    X(live::ClearPsyche, live_clear_psyche)            \
    X(live::Revive, live_revive)                       \
    X(live::BootSpine, live_boot_spine)                \
    X(live::Signoff, live_signoff)                     \
    X(live::AmendSignoff, live_amend_signoff)          \
    X(live::Fork, live_fork)                           \
    X(live::PickSpec, live_pick_spec)

// Every command that runs a handler, as X(Type, slot): the top-level ones but
// `live`, then the live ones.
#define QUILL_CLI_SKIP_LIVE_(Type)
#define QUILL_HANDLED_COMMANDS(X) QUILL_TOP_LEVEL_COMMANDS(X, QUILL_CLI_SKIP_LIVE_) QUILL_LIVE_COMMANDS(X)
