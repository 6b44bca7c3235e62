#include "quill/hooks/cleanup.h"

#include <climits>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "cli/argv.h"
#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/perch_end.h"
#include "common/presence.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/state_dir.h"
#include "platform/env.h"
#include "platform/output.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/utf8.h"
#include "quill/hooks/hook_input.h"
#include "quill/perch_commands.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;

// Whether the perch's spool holds a waiting message; an unreadable spool counts as
// holding one, so the folder is kept.
bool spool_has_pending(const StateDir& state, const std::string& id) {
    if (!state.disk().exists(state.perch_file(id, StateDir::PerchFile::Spool))) return false;
    try {
        const auto count = pending_count(state, id);
        return !count || *count > 0;
    } catch (const std::exception&) {
        return true;
    }
}

}  // namespace

std::string session_match_pattern(std::string_view session_id) {
    return fmt::format("\"session_id\":\"{}\"", session_id);
}

CleanupPlan plan_cleanup(const std::optional<InfoJson>& record, bool pending, std::uint32_t own_pid) {
    if (!record) return {pending ? FolderAction::SoftStop : FolderAction::Remove, std::nullopt, true};
    if (record->state == PerchState::Psyche) return {};
    CleanupPlan plan;
    plan.report = true;
    plan.folder = record->state == PerchState::Working ? FolderAction::Remove : FolderAction::SoftStop;
    if (const auto* pid = std::get_if<std::uint32_t>(&record->pid))
        if (*pid > 1 && *pid != own_pid && *pid <= static_cast<std::uint32_t>(INT_MAX)) plan.kill = *pid;
    return plan;
}

void print_status_line(std::string_view symbol, std::string_view text) {
    const std::string line = fmt::format("\x1b[36m{} {}\x1b[0m\n", symbol, text);
    (void)platform::write_whole(stderr, line);
}

std::string cleanup_session_id(const std::optional<std::string>& argument) {
    if (argument && !argument->empty()) return *argument;
    if (auto env = platform::get_env_nonempty("QUILL_SESSION_ID")) return *env;
    // The SessionEnd hook: the host applies the session's environment file to the
    // session's shell only, not to hook commands, but names the session itself.
    if (auto env = platform::get_env_nonempty("CLAUDE_CODE_SESSION_ID")) return *env;
    return unique_stamp();
}

void run_cleanup(const OpenStateDir& open_state, const std::optional<std::string>& argument) {
    const std::string session = cleanup_session_id(argument);
    const std::string pattern = session_match_pattern(session);
    const StateDir state = open_state();
    hook_output::clear_session_cache(state);
    const fs::path roost = state.roost();
    std::error_code ec;
    fs::directory_iterator it(roost, ec);
    if (ec) return;
    const std::uint32_t own = platform::current_pid();
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // A link planted in the roost is not followed: its target is not ours to remove.
        if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
        const fs::path folder = it->path();
        // Asked before the record is read: see recorded_pid.
        const auto named_at = written_at(state, StateDir::in_perch(folder, StateDir::PerchFile::Info));
        const auto text = state.disk().read(StateDir::in_perch(folder, StateDir::PerchFile::Info));
        if (!text || !utf8::is_valid(*text) || text->find(pattern) == std::string::npos) continue;
        const std::string id = utf8::lossy(folder.filename().string());
        const auto record = info_from_json(*text);
        const bool pending = !record && spool_has_pending(state, folder.filename().string());
        const CleanupPlan plan = plan_cleanup(record, pending, own);
        if (!plan.report) continue;
        // Only while the recorded pid still serves this perch (its poll, Spine or
        // Touch): a dead one's pid may since be another program's or another perch's.
        const std::string name = folder.filename().string();
        const bool named = has_perch_id_chars(name);
        if (plan.kill && named)
            (void)end_perch_process(state, name, {*plan.kill, named_at, std::nullopt},
                                    [&] { return cli::process_serves(*plan.kill, name); });
        if (plan.folder == FolderAction::Remove) {
            (void)state.disk().remove_tree(folder);
        } else if (plan.folder == FolderAction::SoftStop) {
            // A poll of it that is still starting is noted, so it ends once registered.
            if (named) stop_perch_presence(state, name, cli::polls_of(name));
            else soft_stop_perch(state.disk(), folder, id);
        }
        print_status_line("\u2716", fmt::format("CLEANED:{} (session cleanup)", id));
    }
}

bool session_end_tears_down(std::string_view hook_input) {
    const auto input = parse_end_input(hook_input);
    return !(input && input->reason == "clear");
}

void run_session_end(const OpenStateDir& open_state, std::string_view hook_input) {
    if (!session_end_tears_down(hook_input)) return;
    // The session the host says ends; the host's own variable as the manifest
    // used to pass it, when the input names none.
    auto session = input_session_id(hook_input);
    if (!session) session = platform::get_env_nonempty("CLAUDE_CODE_SESSION_ID");
    run_cleanup(open_state, session);
}

}  // namespace quill::hooks
