#include "live/amend.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>

#include "common/roost.h"
#include "common/time.h"
#include "live/commune_cursor.h"
#include "live/payload.h"
#include "live/text.h"
#include "live/versioning.h"
#include "platform/disk.h"
#include "platform/file_lock.h"
#include "platform/utf8.h"

namespace quill::live {
namespace fs = std::filesystem;

namespace {

// The context text as it stands, for a rewrite: nothing when there is no file; an
// error when something is there that is not a readable UTF-8 regular file (a link
// is refused rather than followed: the rewrite would replace it with a file).
std::expected<std::optional<std::string>, std::string> read_context_for_rewrite(const StateDir& state,
                                                                                 const fs::path& path) {
    using platform::EntryKind;
    const auto entry = state.disk().stat(path);
    if (!entry || entry->kind == EntryKind::Missing) return std::optional<std::string>{};
    if (entry->kind == EntryKind::Link) return std::unexpected(std::string("refusing a linked context file"));
    if (entry->kind != EntryKind::File) return std::unexpected(std::string("not a regular file"));
    auto text = state.disk().read(path);
    if (!text) return std::unexpected(text.error().message);
    if (!utf8::is_valid(*text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
    return std::optional<std::string>(std::move(*text));
}

// Amendments and saves read, change and replace the context file; the lock beside
// it keeps two of them from losing one another's section.
std::expected<platform::FileLock, std::string> lock_context(const StateDir& state, const std::string& self_id) {
    auto held = state.disk().lock(state.context_lock_file(self_id));
    if (!held) return std::unexpected(held.error().message);
    return std::move(*held);
}

}  // namespace

std::string append_dated_section(std::string_view old_text, std::string_view title, std::string_view time,
                                 std::string_view trimmed_message) {
    return fmt::format("{}\n\n## {} ({})\n{}\n", trim_end(old_text), title, time, trimmed_message);
}

std::expected<void, std::string> check_amendment_body(std::string_view message) {
    if (trim(message).empty()) return std::unexpected(std::string("empty amendment body"));
    return {};
}

std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(const StateDir& state,
                                                                     const std::string& self_id,
                                                                     std::string_view message) {
    if (auto ok = check_amendment_body(message); !ok) return std::unexpected(ok.error());
    const std::string_view text = trim(message);
    const fs::path path = context_file(state, self_id);
    const auto no_context = [&] {
        return std::unexpected(fmt::format("NO-CONTEXT:{} (nothing to amend — no stored context)", self_id));
    };
    // Refused before the lock is taken: a refusal leaves no lock file behind. The
    // context may still vanish before the lock is ours; the read under it says so.
    if (!state.disk().exists(path)) return no_context();
    auto lock = lock_context(state, self_id);
    if (!lock) return std::unexpected("failed to read context file: " + lock.error());
    auto old = read_context_for_rewrite(state, path);
    if (!old) return std::unexpected("failed to read context file: " + old.error());
    if (!*old) return no_context();
    const std::string updated = append_dated_section(**old, "Post-Signoff Amendment", local_iso_now(), text);
    if (auto written = state.disk().replace(path, updated); !written)
        return std::unexpected("failed to write amended context: " + written.error().message);
    // The cursor moves only once the text is written; git records it last.
    bump_last_commune_epoch_now(state, self_id);
    AmendSignoffOutcome outcome{true, std::nullopt};
    if (auto saved = save_psyche_context_git(state, self_id); !saved) outcome.not_committed = saved.error();
    return outcome;
}

std::expected<void, std::string> check_context_save(const StateDir& state, const std::string& self_id,
                                                   std::string_view summary) {
    if (!trim(summary).empty()) return {};
    // The psyche folder is looked at before the file is named: naming it would make the folder.
    const bool stored = state.disk().exists(state.psyches_unmade()) && state.disk().exists(context_file(state, self_id));
    if (stored) return {};
    return std::unexpected(fmt::format("empty context-save summary: {} has no stored context to save", self_id));
}

std::expected<void, std::string> context_save_result(const StateDir& state, const std::string& self_id,
                                                    std::string_view summary) {
    if (auto ok = check_context_save(state, self_id, summary); !ok) return std::unexpected(ok.error());
    const std::string_view text = trim(summary);
    if (!text.empty()) {
        if (!utf8::is_valid(text)) return std::unexpected(std::string("summary is not UTF-8 text"));
        const fs::path path = context_file(state, self_id);
        auto lock = lock_context(state, self_id);
        if (!lock) return std::unexpected("failed to read context file: " + lock.error());
        auto old = read_context_for_rewrite(state, path);
        if (!old) return std::unexpected("failed to read context file: " + old.error());
        const std::string updated = append_dated_section(old->value_or(""), "Context Save", local_iso_now(), text);
        if (auto written = state.disk().replace(path, updated); !written)
            return std::unexpected("failed to write context: " + written.error().message);
    }
    if (auto saved = save_psyche_context_git(state, self_id); !saved)
        return std::unexpected(fmt::format("the context was written but {}", saved.error()));
    return {};
}

}  // namespace quill::live
