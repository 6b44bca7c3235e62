/*
 * Carries out the session-start steps in the header's order, with each failure either reported
 * through `platform::say` or skipped. The hook input is read once, and its session id is parsed
 * once and shared by the export, the record refresh and the prior-id lookup. The prior session id
 * must be taken from the parent's perch before `refresh_session_id_value` overwrites the record,
 * because the echo commune after /clear or /compact needs the old id. The state directory is
 * opened through `open_state` at each step that needs it.
 */
#include "quill/hooks/session_start.h"

#include <fmt/format.h>

#include "common/hook_output.h"
#include "common/roost.h"
#include "common/types.h"
#include "platform/diagnostic.h"
#include "platform/env.h"
#include "quill/hooks/env_file.h"
#include "quill/hooks/fire_echo.h"
#include "quill/hooks/hook_input.h"
#include "quill/hooks/resume_context.h"
#include "quill/hooks/settings_sync.h"
#include "quill/hooks/trampoline.h"

namespace quill::hooks {

bool write_env_vars() {
    const auto exe = exe_path_text();
    // Nothing is written when the executable path is unknown or fails `is_safe_export_value`,
    // because it is placed into an export line.
    if (!exe || !is_safe_export_value(*exe)) return false;
    const auto file = env_file_path();
    if (!file) return false;
    if (append_to_file(*file, quill_export_lines(*exe))) return true;
    platform::say(fmt::format("[quill] cannot write the session's environment file {}", file->string()));
    return false;
}

namespace {

// The steps of one run share one reading of the session id: the input is the
// same text for all of them, and a hook input may be large.
void write_session_id_value(const std::optional<std::string>& session) {
    // Only an id that passes `is_exportable_session_id` is written between the double quotes of
    // the export line.
    if (!session || !is_exportable_session_id(*session)) return;
    if (const auto file = env_file_path(); file && !append_to_file(*file, "export QUILL_SESSION_ID=\"" + *session + "\"\n"))
        platform::say(fmt::format("[quill] cannot write the session's environment file {}", file->string()));
}

void refresh_session_id_value(const OpenStateDir& open_state, const std::optional<std::string>& session) {
    if (!session) return;
    const StateDir state = open_state();
    // A perch whose record already names this session wins. Otherwise the parent Claude process
    // decides, and with neither nothing is patched.
    auto id = hook_output::find_perch_by_session(state, *session);
    if (!id) id = hook_output::find_perch_by_parent_pid(state);
    if (id) hook_output::patch_session_id(state, *id, *session);
}

}  // namespace


std::optional<std::string> reorientation_source(std::string_view input) {
    // Empty input skips parsing; any other source, such as "startup", falls through to the resume
    // context.
    if (input.empty()) return std::nullopt;
    const auto parsed = parse_source_input(input);
    if (!parsed || parsed->agent_type) return std::nullopt;
    if (platform::get_env("CLAUDE_CODE_TEAM_NAME")) return std::nullopt;
    if (parsed->source == "clear" || parsed->source == "compact") return parsed->source;
    return std::nullopt;
}

std::optional<std::string> resolve_agent_id_for_reorientation(const StateDir& state) {
    // The record was just pointed at the new session: a lookup that patched
    // records here would write the stale exported session id back into it.
    if (const auto session = platform::get_env_nonempty("QUILL_SESSION_ID"))
        if (auto id = hook_output::lookup_perch_by_session(state, *session)) return id;
    // When QUILL_SESSION_ID is unset, empty or matches no perch, the perch is looked up by the
    // parent process.
    return hook_output::find_perch_by_parent_pid(state);
}

bool inject_reorientation_if_needed(const OpenStateDir& open_state, std::string_view input,
                                    const std::optional<std::string>& prior_session_id) {
    const auto source = reorientation_source(input);
    if (!source) return false;
    // The state directory is opened only after the source says re-orientation is due.
    const StateDir state = open_state();
    const auto id = resolve_agent_id_for_reorientation(state);
    if (!id) return false;
    const auto record = read_perch_record(state, *id);
    // A missing or unreadable record is treated as a plain perch.
    const bool is_live = record && record->state == PerchState::Live;
    inject_reorientation(*id, is_live);
    // The echo commune needs both a live perch and the prior session id read before the refresh.
    if (is_live && prior_session_id) dispatch_fire_echo_commune(state, *id, *prior_session_id, *source);
    return true;
}

void run_session_start(const OpenStateDir& open_state) {
    (void)write_env_vars();
    const std::string input = read_hook_stdin();
    const auto session = input_session_id(input);
    write_session_id_value(session);
    // This reading must come before the refresh on the next line, which replaces the session id
    // the record holds.
    const auto prior = session ? prior_session_id_of_parent_perch(open_state()) : std::nullopt;
    refresh_session_id_value(open_state, session);
    version_trampoline();
    sync_settings_json();
    // Once the re-orientation block has been printed, the resume context is not printed as well.
    if (inject_reorientation_if_needed(open_state, input, prior)) return;
    run_with_input(open_state, input);
}

}  // namespace quill::hooks
