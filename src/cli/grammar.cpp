/*
 * Builds the quill command grammar as plain CommandDecl data, one fresh tree per call.
 * build_cli_command makes the root with bare-call help and a version, then
 * add_top_level_subcommands appends each subcommand in a fixed order. Small value-in, value-out
 * helpers mark a command hidden or give it an alias, so each command reads as one nested
 * expression. The live branch is filled by add_live_subcommands and then marked as requiring a
 * subcommand. Within each command, the order of the argument rows sets the order in which
 * positional words are filled.
 */
#include "cli/grammar.h"

namespace quill::cli {
namespace {

using enum ValueType;
using enum Presence;
// The declaration's marker for "no short name". Options built with it accept only the long form,
// and help puts four spaces where "-x, " would stand.
constexpr char NO_SHORT = '\0';

// Takes and returns the declaration by value so it can wrap a command(...) call directly. The
// parser still accepts the command, but help skips it.
CommandDecl hidden(CommandDecl decl) {
    decl.hidden = true;
    return decl;
}

// find_subcommand maps the alias to this same declaration. The alias never appears in help.
CommandDecl with_hidden_alias(CommandDecl decl, std::string alias) {
    decl.hidden_aliases.push_back(std::move(alias));
    return decl;
}

// `signoff` and `stash` take the same two words; `has_psyche` is free text.
std::vector<ArgDecl> id_and_has_psyche() {
    // The required id comes before the optional has_psyche. A single word fills only id.
    return {
        positional("id", "ID", Text, Required),
        positional("has_psyche", "HAS_PSYCHE", Text, Optional),
    };
}

// Both positionals are required, so a call with only SPINE_ID fails with a missing TOUCH_ID.
std::vector<ArgDecl> spine_and_touch() {
    return {
        positional("spine_id", "SPINE_ID", Text, Required),
        positional("touch_id", "TOUCH_ID", Text, Required),
    };
}

// MODE falls back to "listen" when omitted. session_id and pulse_interval have no default, so
// their fields are absent unless given on the line.
CommandDecl poll_command() {
    return command(
        "poll", "Poll for incoming messages",
        {
            positional("id", "ID", Text, Required),
            positional("mode", "MODE", Text, Optional, "listen"),
            flag("setup", "setup"),
            flag("live", "live"),
            flag("psyche", "psyche"),
            option("timeout", "timeout", NO_SHORT, "TIMEOUT", U64, "500",
                   "TCP accept timeout in milliseconds (default: 500)"),
            option("session_id", "session-id", NO_SHORT, "SESSION_ID", Text, {},
                   "Use this session ID instead of generating one (accepts Claude Code UUID)"),
            option("pulse_interval", "pulse-interval", NO_SHORT, "PULSE_INTERVAL", U64, {},
                   "Pulse interval in seconds. Emit PULSE_TRIGGER and exit after this many seconds with no message"),
            flag("once", "once",
                 "Exit after delivering one event (legacy one-shot mode for Bash fallback callers). Default behavior "
                 "is stream mode (long-running, one <EVENT> line per delivery)"),
        });
}

// With the alias, `quill deliver X` parses as send, and the conversion sees the subcommand name
// "send".
CommandDecl send_command() {
    return with_hidden_alias(
        command("send", "Send a message to a target perch (fire-and-forget)",
                {
                    positional("target", "TARGET", Text, Required),
                    positional("from", "FROM", Text, Optional),
                    option("reply_to", "reply-to", NO_SHORT, "REPLY_TO", Text, {},
                           "Reply to a sender (formerly standalone reply command)"),
                    flag("deferred", "deferred",
                         "Deferred delivery: spool only, no TCP wake. Hooks deliver on natural cadence"),
                }),
        "deliver");
}

// `ask` parses as ring. Target is required and from is optional.
CommandDecl ring_command() {
    return with_hidden_alias(command("ring", "Send a message and wait for reply (alias: ask)",
                                     {
                                         positional("target", "TARGET", Text, Required),
                                         positional("from", "FROM", Text, Optional),
                                     }),
                             "ask");
}

// Flags are set after the subcommands are appended, which only adds to the list.
// subcommand_required makes the usage end in <COMMAND> instead of [COMMAND].
CommandDecl live_command() {
    CommandDecl live = add_live_subcommands(command("live", "Live agent subcommands"));
    live.subcommand_required = true;
    live.help_when_bare = true;
    return live;
}

// The trailing message must stay the last row, because it takes every remaining word. MESSAGE_FILE
// is a Path, so its bytes are kept unchanged.
CommandDecl new_alarm_command() {
    return command(
        "new-alarm",
        "Schedule a one-shot timed reminder (formerly the live-scoped timed-pulse subcommand; relocated under $QUILL "
        "because the Self listener owns firing. See Phase 18.7)",
        {
            positional("self_id", "SELF_ID", Text, Required),
            positional("time_spec", "TIME_SPEC", Text, Required),
            option("message_file", "message-file", NO_SHORT, "MESSAGE_FILE", Path, {},
                   "Optional path to a file whose contents are used as the alarm body. Takes precedence over stdin "
                   "when set. Positional message args still win over both (MSYS-safe transports, D-14)"),
            trailing("message", "MESSAGE"),
        });
}

// Four required positionals in a fixed order. GEN is U32, so a value above 4294967295 is rejected,
// while PERIOD accepts the full U64 range.
CommandDecl psyche_wrapper_command() {
    return hidden(command("_psyche-wrapper", "Hidden: Psyche wrapper loop (spawned by live start)",
                          {
                              positional("self_id", "SELF_ID", Text, Required),
                              positional("period", "PERIOD", U64, Required),
                              positional("gen", "GEN", U32, Required),
                              positional("session_name", "SESSION_NAME", Text, Required),
                          }));
}

// The flags come first: callers write them before the three positionals.
CommandDecl echo_commune_command() {
    // Both flags default to false because flags are false when absent. All three positionals are
    // required.
    return hidden(command(
        "_echo-commune", "Hidden: Echo commune handler (spawned by wrapper sentinel or Phase 29 trigger paths)",
        {
            flag("force", "force",
                 "Phase 29 D12: bypass cadence + sentinel gates (wrapper-side check). PRESERVES the "
                 "`QUILL_ECHO_COMMUNE` recursion guard and the `--no-session-persistence` invariant unconditionally. "
                 "Defaults to false so the existing Stop-hook and cadence callers stay backward compatible"),
            flag("forward_to_self", "forward-to-self",
                 "Phase 29 D8: when true, the subprocess dual-dispatches the `<EVENT type=\"echo_commune\" ...>` "
                 "envelope to Self's inbox in addition to the existing Psyche-bundle delivery. Defaults to false so "
                 "cadence + Stop-hook fires stay Psyche-only"),
            positional("session_uuid", "SESSION_UUID", Text, Required),
            positional("self_id", "SELF_ID", Text, Required),
            positional("psyche_id", "PSYCHE_ID", Text, Required),
        }));
}

}  // namespace

// Pushes happen in the order help lists the visible commands and in the order find_subcommand
// searches. If a name matched two entries, the earlier one would win.
CommandDecl add_top_level_subcommands(CommandDecl root) {
    auto& subs = root.subcommands;
    // MODE defaults to "listen", the same as poll.
    subs.push_back(command("setup", "Register a perch (listener inbox)",
                           {
                               positional("id", "ID", Text, Required),
                               positional("mode", "MODE", Text, Optional, "listen"),
                           }));
    subs.push_back(poll_command());
    subs.push_back(send_command());
    subs.push_back(ring_command());
    // list takes no positionals, so its usage line is "quill list [OPTIONS]".
    subs.push_back(command("list", "List active perches", {flag("online", "online", "Show only online perches")}));
    subs.push_back(command("whoami", "Identify which active perch belongs to this session"));
    // The optional id and --all can appear together, since the grammar does not exclude either
    // one.
    subs.push_back(command("stop", "Stop a perch or all perches",
                           {positional("id", "ID", Text, Optional), flag("all", "all")}));
    subs.push_back(command("cleanup-session", "Clean up a session",
                           {positional("session_id", "SESSION_ID", Text, Optional)}));
    subs.push_back(command("gsd-setup", "Set up GSD workflow"));
    subs.push_back(command("reboot", "Reboot an agent", {positional("id", "ID", Text, Optional)}));
    // signoff and stash share one argument list, and both are hidden from help.
    subs.push_back(hidden(command("signoff", "Deprecated: use `live signoff` instead", id_and_has_psyche())));
    subs.push_back(hidden(command("stash", "Deprecated: use signoff instead", id_and_has_psyche())));
    subs.push_back(hidden(command("reply", "Deprecated: use `send --reply-to` instead",
                                  {
                                      positional("sender", "SENDER", Text, Required),
                                      positional("my_id", "MY_ID", Text, Optional),
                                  })));
    subs.push_back(command("session-resume", "Resume a session"));
    subs.push_back(
        command("plugin-session-start", "Plugin SessionStart hook handler (env var injection + session-resume)"));
    // The live subtree carries its own subcommands, which are resolved one level down.
    subs.push_back(live_command());
    subs.push_back(new_alarm_command());
    subs.push_back(hidden(command("hook-subagent-start", "Hidden: SubagentStart hook handler (reads stdin JSON)")));
    subs.push_back(hidden(command("hook-subagent-stop", "Hidden: SubagentStop hook handler (reads stdin JSON)")));
    subs.push_back(command("list-working", "List active working perches",
                           {positional("self_id", "SELF_ID", Text, Optional)}));
    subs.push_back(psyche_wrapper_command());
    subs.push_back(
        hidden(command("_spine-wrapper", "Hidden: Spine wrapper loop (spawned by boot-spine)", spine_and_touch())));
    subs.push_back(hidden(
        command("_touch-wrapper", "Hidden: Touch health-check loop (spawned by Spine wrapper)", spine_and_touch())));
    subs.push_back(hidden(command("hook-check", "Hidden: PreToolUse hook handler (reads stdin JSON)")));
    subs.push_back(hidden(command("hook-idle", "Hidden: Notification|idle_prompt hook handler (reads stdin JSON)")));
    subs.push_back(hidden(command("hook-prompt", "Hidden: UserPromptSubmit hook handler (reads stdin JSON)")));
    subs.push_back(hidden(command("hook-session-end", "Hidden: SessionEnd hook handler (reads stdin JSON)")));
    subs.push_back(command("doctor", "Run diagnostic checks on quill/vey health",
                           {flag("fix", "fix", "Auto-fix issues (clean stale perches, registry entries)")}));
    subs.push_back(echo_commune_command());
    return root;
}

// Only the root sets version, so only the root's help gets the "-V, --version" row, and
// render_version reads it.
CommandDecl build_cli_command() {
    CommandDecl root = command("quill", "Carrier quill messaging for Claude Code");
    root.help_when_bare = true;
    root.version = VERSION_TEXT;
    return add_top_level_subcommands(std::move(root));
}

}  // namespace quill::cli
