// The handlers of the live commands that work on an agent's files and messages:
// commune, signoff (and its deprecated top-level forms), amend-signoff,
// context-save, psyche-download and pick-spec. Each is a thin shell around its
// core: read the arguments, call, print one result, exit 0 or 1.
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/file_text.h"
#include "common/state_dir.h"
#include "live/amend.h"
#include "live/commune.h"
#include "live/payload.h"
#include "live/pick_spec.h"
#include "live/self_id.h"
#include "live/signoff.h"
#include "live/text.h"
#include "live/versioning.h"
#include "platform/diagnostic.h"
#include "platform/output.h"

namespace quill {
namespace {

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

// The words given, or without any the whole of standard input, so that a text
// piped in is taken rather than dropped. Nothing when standard input cannot be read.
std::optional<std::string> words_or_standard_input(const std::vector<std::string>& words) {
    if (!words.empty()) return join_words(words);
    WholeRead in = read_standard_input();
    if (in.error) return std::nullopt;
    return std::move(in.bytes);
}

void print_line(const std::string& text) {
    (void)platform::write_whole(stdout, text + "\n");
    std::fflush(stdout);
}

// The signoff every form shares; `deprecated_name` set for the old top-level words.
int signoff(const OpenStateDir& open_state, const std::string& id, const std::optional<std::string>& has_psyche_word,
            const std::optional<std::string>& message) {
    if (auto valid = live::check_agent_id(id); !valid) return cmd::fail(valid.error());
    bool has_psyche = true;
    if (has_psyche_word) {
        const auto parsed = live::parse_has_psyche(*has_psyche_word);
        if (!parsed) return cmd::fail(fmt::format("invalid HAS_PSYCHE '{}': expected true or false", *has_psyche_word));
        has_psyche = *parsed;
    }
    const auto outcome = live::signoff_result(open_state, id, has_psyche, message);
    if (!outcome) return cmd::fail(outcome.error());
    // Self is stopped whatever became of the psyche: the record says so.
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["self_id"] = id;
    doc["stopped"] = outcome->stopped;
    doc["has_psyche"] = outcome->has_psyche;
    print_line(doc.dump());
    // But the psyche never heard of it (nor of a final commune): no success to report.
    if (outcome->psyche_not_told)
        return cmd::fail(fmt::format("{} is signed off, but {}-psyche was not told: {}", id, id,
                                     *outcome->psyche_not_told));
    return 0;
}

int deprecated_signoff(const OpenStateDir& open_state, const char* word, const std::string& id,
                       const std::optional<std::string>& has_psyche) {
    std::fflush(stdout);
    platform::say(fmt::format("quill: `{}` is deprecated; use `live signoff` instead", word));
    return signoff(open_state, id, has_psyche, std::nullopt);
}

bool is_regular_no_follow(const StateDir& state, const std::filesystem::path& p) {
    const auto kind = state.disk().stat(p);
    return kind && kind->kind == platform::EntryKind::File;
}

// A psyche file that is there but does not read as UTF-8 text is a mistake to
// report, not a part to leave out silently.
std::optional<std::string> unreadable_psyche_file(const StateDir& state, const std::string& id) {
    for (const auto& path : {live::memformat_file(state, id), live::context_file(state, id)})
        if (is_regular_no_follow(state, path) && !live::read_own_text(state.disk(), path))
            return fmt::format("cannot read {} as UTF-8 text", path.string());
    return std::nullopt;
}

// A status file that is there but does not parse would silently version the
// context under generation 1; the writer refuses instead, before writing anything.
std::optional<std::string> malformed_status(const StateDir& state, const std::string& id) {
    const auto path = live::psyche_status_path(state, id);
    if (is_regular_no_follow(state, path) && !live::read_psyche_status(state, id))
        return fmt::format("status file {} does not parse", path.string());
    return std::nullopt;
}

}  // namespace

int run_live_commune(const cli::live::Commune& cmd, const OpenStateDir& open_state) {
    if (cmd.self_id)
        if (auto valid = live::check_agent_id(*cmd.self_id); !valid) return cmd::fail(valid.error());
    auto read = words_or_standard_input(cmd.message);
    if (!read) return cmd::fail("cannot read the commune body from standard input");
    const std::string body = std::move(*read);
    // A refused body is said before the state directory is opened to find Self.
    if (auto ok = live::check_commune_body(body); !ok) return cmd::fail(ok.error());
    const auto id = live::resolve_self_id(open_state, cmd.self_id);
    if (!id) return cmd::fail(id.error());
    const auto outcome = live::commune_result(open_state, *id, body);
    if (!outcome) return cmd::fail(outcome.error());
    print_line(live::render_commune_outcome(*outcome));
    return 0;
}

int run_live_signoff(const cli::live::Signoff& cmd, const OpenStateDir& open_state) {
    return signoff(open_state, cmd.id, cmd.has_psyche, cmd.message);
}
int run_signoff(const cli::Signoff& cmd, const OpenStateDir& open_state) {
    return deprecated_signoff(open_state, "signoff", cmd.id, cmd.has_psyche);
}
int run_stash(const cli::Stash& cmd, const OpenStateDir& open_state) {
    return deprecated_signoff(open_state, "stash", cmd.id, cmd.has_psyche);
}

int run_live_amend_signoff(const cli::live::AmendSignoff& cmd, const OpenStateDir& open_state) {
    if (auto valid = live::check_agent_id(cmd.self_id); !valid) return cmd::fail(valid.error());
    const std::string message = join_words(cmd.message);
    if (auto ok = live::check_amendment_body(message); !ok) return cmd::fail(ok.error());
    const StateDir state = open_state();
    if (auto bad = malformed_status(state, cmd.self_id)) return cmd::fail(*bad);
    const auto outcome = live::amend_signoff_result(state, cmd.self_id, message);
    if (!outcome) return cmd::fail(outcome.error());
    print_line(fmt::format("Amended context of {}", cmd.self_id));
    if (outcome->not_committed) platform::say(fmt::format("quill: warning: {}", *outcome->not_committed));
    return 0;
}

int run_live_context_save(const cli::live::ContextSave& cmd, const OpenStateDir& open_state) {
    if (auto valid = live::check_agent_id(cmd.self_id); !valid) return cmd::fail(valid.error());
    // As for commune, so a summary piped in is saved rather than dropped.
    auto read = words_or_standard_input(cmd.summary);
    if (!read) return cmd::fail("cannot read the summary from standard input");
    const std::string summary = std::move(*read);
    const StateDir state = open_state();
    // Before the status file is looked at, which would make its folder.
    if (auto ok = live::check_context_save(state, cmd.self_id, summary); !ok) return cmd::fail(ok.error());
    if (auto bad = malformed_status(state, cmd.self_id)) return cmd::fail(*bad);
    const auto saved = live::context_save_result(state, cmd.self_id, summary);
    if (!saved) return cmd::fail(saved.error());
    print_line(fmt::format("Saved context of {}", cmd.self_id));
    return 0;
}

int run_live_psyche_download(const cli::live::PsycheDownload& cmd, const OpenStateDir& open_state) {
    const auto id = live::resolve_self_id(open_state, cmd.self_id);
    if (!id) return cmd::fail(id.error());
    const StateDir state = open_state();
    if (auto bad = unreadable_psyche_file(state, *id)) return cmd::fail(*bad);
    const auto payload = live::download_payload(state, *id);
    if (!payload) return cmd::fail(fmt::format("no psyche context for {}", *id));
    (void)platform::write_whole(stdout, *payload);
    std::fflush(stdout);
    return 0;
}

int run_live_pick_spec(const cli::live::PickSpec& cmd, const OpenStateDir& open_state) {
    print_line(live::build_spec(open_state, cmd.resolve).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    return 0;
}

}  // namespace quill
