// The 15 subcommands of `live`. No live subcommand is hidden or has an alias, and
// no live argument has a default: the handlers choose the pulse period.
#include "cli/grammar.h"

namespace quill::cli {
namespace {

using enum ValueType;
using enum Presence;
// '\0' means no short name, so such options are written only in their long form.
constexpr char NO_SHORT = '\0';

// Shared by start, revive and fork. It is a U64 with no default, so the field stays absent unless
// given.
ArgDecl period_option() { return option("period", "period", NO_SHORT, "PERIOD", U64); }

}  // namespace

// Appends to the list it is given and returns it. live_command sets the required-subcommand and
// bare-help flags afterwards.
CommandDecl add_live_subcommands(CommandDecl live) {
    auto& subs = live.subcommands;
    subs.push_back(command("start", "Start a live agent", {positional("id", "ID", Text, Required), period_option()}));
    // The optional id and --all are independent, so either one, both or neither may be given.
    subs.push_back(command("stop", "Stop a live agent or all live agents",
                           {positional("id", "ID", Text, Optional), flag("all", "all")}));
    // A command with no arguments: its help shows only the -h row.
    subs.push_back(command("list", "List live agents"));
    // Agents are taught `$LIVE commune <id> <message>`: the words after the id are
    // the body (joined by one space); without them the body is read from stdin.
    subs.push_back(command("commune", "Send a communal update (reads message body from stdin)",
                           {positional("self_id", "SELF_ID", Text, Optional),
                            trailing("message", "MESSAGE",
                                     "Message words, joined by single spaces (read from stdin when none are given)")}));
    // SECONDS is a required unsigned decimal, and an optional leading '+' is accepted.
    subs.push_back(command("pulse-wait", "Wait for a pulse", {positional("seconds", "SECONDS", U64, Required)}));
    subs.push_back(command("list-psyches", "List psyche processes"));
    // SUMMARY takes every word after SELF_ID. Usage reads "quill live context-save <SELF_ID>
    // [SUMMARY]...".
    subs.push_back(command("context-save", "Save context for a live agent",
                           {positional("self_id", "SELF_ID", Text, Required),
                            trailing("summary", "SUMMARY",
                                     "Summary words, joined by single spaces (read from stdin when none are given)")}));
    // SELF_ID is optional, so a bare call parses with the field absent.
    subs.push_back(
        command("psyche-download", "Download psyche state", {positional("self_id", "SELF_ID", Text, Optional)}));
    subs.push_back(command("clear-psyche", "Clear psyche state", {positional("self_id", "SELF_ID", Text, Optional)}));
    subs.push_back(command("revive", "Revive a live agent", {positional("id", "ID", Text, Required), period_option()}));
    subs.push_back(command("boot-spine", "Start the Spine supervisor", {positional("id", "ID", Text, Required)}));
    // The only live argument with a short name. Help shows "-m, --message <MESSAGE>" and the
    // parser accepts -m MESSAGE.
    subs.push_back(command("signoff", "Graceful signoff with INIT_SIGNOFF",
                           {positional("id", "ID", Text, Required), positional("has_psyche", "HAS_PSYCHE", Text, Optional),
                            option("message", "message", 'm', "MESSAGE", Text, {},
                                   "Optional final commune message bundled with signoff")}));
    // The trailing message has no help text, so its help row holds only "[MESSAGE]...".
    subs.push_back(command("amend-signoff", "Amend Psyche context after signoff with additional notes",
                           {positional("self_id", "SELF_ID", Text, Required), trailing("message", "MESSAGE")}));
    // Two required positionals come before the option. Usage reads "quill live fork [OPTIONS]
    // <SRC> <NEW_ID>".
    subs.push_back(command(
        "fork",
        "Fork an existing live agent's psyche state to a new ID and start it. Copies {src}.md and "
        "{src}-memformat.xml from psyche_dir, then runs `live start <new_id>`. Both ids are validated against "
        "id_validate regex",
        {positional("src", "SRC", Text, Required, {},
                    "Source agent ID \u2014 must have an existing context file in psyches/tracked/"),
         positional("new_id", "NEW_ID", Text, Required, {}, "New agent ID \u2014 must not already have an roost perch"),
         period_option()}));
    // No positionals at all. Usage is "quill live pick-spec [OPTIONS]", and without --resolve the
    // field stays absent.
    subs.push_back(command(
        "pick-spec",
        "Build an AskUserQuestion-ready JSON spec for /vey:live no-arg picker. Without --resolve, emits an "
        "`auto`/`pick`/`prompt-new` spec based on project-local repo history. With --resolve <name>, emits a "
        "`resolve` spec describing cross-repo collision state for that name",
        {option("resolve", "resolve", NO_SHORT, "RESOLVE", Text, {},
                "Resolve a user-typed agent name against project + roost state. When set, output kind is "
                "\"resolve\" instead of auto/pick/prompt-new")}));
    // The filled declaration is returned by value for the caller to finish.
    return live;
}

}  // namespace quill::cli
