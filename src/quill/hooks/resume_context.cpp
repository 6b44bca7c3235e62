/*
 * Builds the text blocks a starting or resumed session reads about its own perches, and prints
 * them on standard output. `inject_active_perch_context` walks every folder of the roost and reads
 * each folder's info record. It filters the entries through `shown_to_session`, then prints the
 * notice for each perch that passes. For a live perch it also prints the psyche block built from
 * the downloaded payload, and the orphan warning when no running copy of this program owns the
 * perch. `inject_reorientation` prints only the re-orientation block. Poll commands come from
 * `cli::rewrite_poll_argv`, and `dd` supplies the "-- " prefix.
 */
#include "quill/hooks/resume_context.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/argv.h"
#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "live/payload.h"
#include "live/text.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/utf8.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;

// "-- " when the id would be read as an option.
std::string_view dd(std::string_view id) { return id.starts_with('-') ? "-- " : ""; }

// `--live` only for a live agent: on a plain perch it would make the perch a live one.
std::string poll_line(std::string_view id, bool live) {
    // Each word gets a leading space after the `$QUILL` prefix, so words `a` and `b` give "$QUILL
    // a b"; any quoting of the words is up to `rewrite_poll_argv`.
    std::string line = "$QUILL";
    for (const auto& word : cli::rewrite_poll_argv(id, live, false)) line.append(" ").append(word);
    return line;
}

// The result of `write_whole` is dropped, so a failed write to standard output is not reported
// anywhere.
void print(std::string_view text) { (void)platform::write_whole(stdout, text); }

}  // namespace

// The plain notice lists message intake, sending, listing and listen-stop. The live notice adds
// commune, alarms, context-save, live-stop and the stay-idle rule, and names the psyche as the id
// followed by "-psyche".
std::string active_perch_notice(std::string_view id, bool live) {
    const auto d = dd(id);
    const std::string messages =
        "- Messages arrive via Monitor stream EVENT envelope (primary) or as <quill_messages> XML (PreToolUse "
        "hook). Bash + --once fallback also supported. Process and reply with $QUILL reply.\n";
    // The same `d` goes before `<target>` in both commands, so id "-a" gives "$QUILL deliver --
    // <target> -a".
    const std::string send = fmt::format("- Send messages: $QUILL deliver {0}<target> {1} or $QUILL send {0}<target> {1}\n", d, id);
    if (!live) {
        return fmt::format("<quill-active-perch id=\"{0}\" live=\"false\">\n"
                           "You have an active quill listener running as \"{0}\".\n"
                           "\n"
                           "Key commands:\n"
                           "{1}{2}"
                           "- List active agents: $QUILL list\n"
                           "- Stop listening: /vey:listen-stop {0}\n"
                           "\n"
                           "DO NOT run /vey:listen -- your listener is already active.\n"
                           "</quill-active-perch>\n",
                           id, messages, send);
    }
    // The alarm argument (index 4) moves the "--" instead of adding a second one. Id "x" gives "x
    // <time> -- <message>", while id "-x" gives "-- -x <time> <message>", so the id is past the
    // "--" as well.
    return fmt::format("<quill-active-perch id=\"{0}\" live=\"true\">\n"
                       "You have an active live agent session running as \"{0}\".\n"
                       "\n"
                       "You are Self. Your Psyche ({0}-psyche) monitors you in the background.\n"
                       "\n"
                       "Key commands:\n"
                       "- Send context updates: $LIVE commune {3}{0} <message>\n"
                       "{1}{2}"
                       "- Schedule reminders: $QUILL new-alarm {4}\n"
                       "- Save context: $LIVE context-save {3}{0} <summary>\n"
                       "- Stop session: /vey:live-stop {0}\n"
                       "\n"
                       "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
                       "Wait for user input or a background task to complete.\n"
                       "\n"
                       "DO NOT run /vey:live or /vey:listen -- your session is already active.\n"
                       "</quill-active-perch>\n",
                       id, messages, send, d,
                       d.empty() ? fmt::format("{} <time> -- <message>", id)
                                 : fmt::format("-- {} <time> <message>", id));
}

std::string psyche_context_block(std::string_view id, std::string_view payload) {
    // Trimming leaves no newline before the closing tag, so payload "abc\n\n" gives
    // "abc</psyche-context>".
    payload = live::trim_end(payload);
    return fmt::format("<psyche-context id=\"{}\">\n{}</psyche-context>\n", id, payload);
}

// This warning is printed only for live perches, which is why the poll line is always built with
// `live` set to true.
std::string orphan_warning(std::string_view id) {
    return fmt::format("<quill_orphan_warning id=\"{0}\">\n"
                       "Your live perch exists but has no active poll listener. Messages will be queued but not "
                       "delivered until you re-poll.\n"
                       "\n"
                       "To resume listening (primary): run this via the Monitor tool with persistent: true and "
                       "description \u00ab vey event \u00bb:\n"
                       "{1}\n"
                       "Fallback (Bash): append --once and run with run_in_background: true; re-register after "
                       "each message.\n"
                       "\n"
                       "Or revive the full live session (restarts Psyche too):\n"
                       "$LIVE revive {2}{0}\n"
                       "</quill_orphan_warning>\n",
                       id, poll_line(id, true), dd(id));
}

// The poll line follows `live`, so a plain perch is never taught a command carrying `--live`. The
// live paragraph is appended before the closing tag at the end.
std::string reorientation_block(std::string_view id, bool live) {
    const auto d = dd(id);
    std::string out = fmt::format(
        "<veyloom-reorientation id=\"{0}\" live=\"{1}\">\n"
        "Your conversation was just cleared or compacted; your quill perch is still yours. You are \"{0}\".\n"
        "\n"
        "If your listener is no longer running, listen again via the Monitor tool with persistent: true and "
        "description \u00ab vey event \u00bb:\n"
        "{2}\n"
        "Fallback (Bash): append --once and run with run_in_background: true; re-register after each message.\n"
        "\n"
        "- Send messages: $QUILL send {3}<target> {0} (message on standard input)\n"
        "- Reply to a message: $QUILL reply {3}<sender> {0}\n"
        "- List active agents: $QUILL list\n",
        id, live ? "true" : "false", poll_line(id, live), d);
    if (live) {
        out += fmt::format(
            "\n"
            "You are Self, a live agent. Your Psyche ({0}-psyche) keeps running in the background and holds your "
            "long-term context; it is summarising the conversation that was just cleared.\n"
            "- Send context updates: $LIVE commune {1}{0} <message>\n"
            "- Save context: $LIVE context-save {1}{0} <summary>\n",
            id, d);
    }
    out += "</veyloom-reorientation>\n";
    return out;
}

bool shown_to_session(std::string_view folder_name, bool has_ready, bool polled, const InfoJson& record,
                      const PidAlive& own_alive, const PidAlive& any_alive, std::optional<std::uint32_t> own_parent) {
    // Psyche, Spine and Touch records are rejected before the id or presence is looked at.
    if (record.state == PerchState::Psyche || record.state == PerchState::Spine || record.state == PerchState::Touch)
        return false;
    if (!validate_agent_id(folder_name) || is_worker_perch(folder_name)) return false;
    if (!shared_presence(has_ready, polled, record, own_alive, any_alive)) return false;
    // An entry is shown when the parent is unknown on either side. Otherwise the parents must
    // match: own parent 100 with recorded parent 200 hides the perch, and a record without a
    // parent shows it.
    return !own_parent || !record.parent_pid || *record.parent_pid == *own_parent;
}

bool perch_owner_alive(const StateDir& state, std::string_view id) {
    // A missing or unreadable pid yields no value, which counts as not alive.
    const auto pid = get_pid_from_info(state.disk(), state.perch(id));
    // As the listings judge a listener: a pid handed on to another program is none.
    return pid && platform::is_own_program(*pid);
}

// An unreadable roost returns before anything is printed or flushed. A failure later in the
// iteration stops the loop but still reaches the flush.
void inject_active_perch_context(const StateDir& state) {
    const fs::path roost = state.roost();
    const auto own_parent = platform::get_parent_pid();
    std::error_code ec;
    fs::directory_iterator it(roost, ec);
    if (ec) return;
    // `increment` is given an error code so that an iteration failure ends the loop instead of
    // throwing.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // A folder whose type cannot be read counts as a non-directory and is skipped.
        if (!it->is_directory(type_ec)) continue;
        const auto record = read_info_file(state.disk(), StateDir::in_perch(it->path(), StateDir::PerchFile::Info));
        // Folders without a readable info record are skipped entirely.
        if (!record) continue;
        // A folder name that is not valid UTF-8 still becomes text here, and `validate_agent_id`
        // judges it afterwards.
        const std::string id = utf8::lossy(it->path().filename().string());
        const bool ready = state.disk().exists(StateDir::in_perch(it->path(), StateDir::PerchFile::Ready));
        // `perch_is_polled` is asked only for valid ids; an invalid id gets false and is then
        // rejected by `shown_to_session`.
        const bool polled = validate_agent_id(id) && perch_is_polled(state, id);
        // The own-program check serves as `own_alive` and the plain liveness check as `any_alive`.
        if (!shown_to_session(id, ready, polled, *record, platform::is_own_program, platform::is_process_alive,
                              own_parent))
            continue;
        const bool live = record->state == PerchState::Live;
        // The project's re-attach count is bumped only for live perches that are actually shown,
        // and before their notice is printed.
        if (live) agent_ids::bump_in_project(id, agent_ids::BumpKind::ReAttach);
        print(active_perch_notice(id, live));
        if (!live) continue;
        // Without a payload the psyche block is left out, but the orphan check still runs.
        if (const auto payload = live::download_payload_for_injection(state, id))
            print(psyche_context_block(id, *payload));
        if (!perch_owner_alive(state, id)) print(orphan_warning(id));
    }
    // One flush after all perches lets the blocks reach the session together.
    std::fflush(stdout);
}

// The state directory is opened here, and the hook input is not read.
void run_with_input(const OpenStateDir& open_state, std::string_view) { inject_active_perch_context(open_state()); }

void inject_reorientation(std::string_view id, bool live) {
    print(reorientation_block(id, live));
    std::fflush(stdout);
}

}  // namespace quill::hooks
