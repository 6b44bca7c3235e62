/*
 * Reads and writes the psyche status file and keeps the psyche folder's git history. Status text
 * goes through parse_psyche_status, which catches repeated keys while parsing and checks each
 * field's type, and render_psyche_status writes the same keys back in a fixed order. Both go
 * through the state directory's disk. Every git step goes through run_git as a child process with
 * the repository-location variables handed to environment_with. save_psyche_context_git takes the
 * generation from the status file, then stages, counts, commits and tags, each step running
 * whatever the one before did.
 */
#include "live/versioning.h"

#include <limits>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/roost.h"
#include "common/send.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "platform/run.h"
#include "platform/utf8.h"

namespace quill::live {
namespace fs = std::filesystem;

namespace {

// Variables that would point git at another repository or index than the psyche
// folder's own (set, for instance, when the caller itself runs inside a git hook).
const std::vector<std::string> kGitLocationVariables = {
    "GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY", "GIT_COMMON_DIR", "GIT_NAMESPACE",
};

// One git step; nothing when git could not be started.
std::optional<platform::RunResult> run_git(std::vector<std::string> args, const std::optional<fs::path>& cwd,
                                           bool capture) {
    platform::RunOptions options;
    options.args = std::move(args);
    // kGitLocationVariables is passed to environment_with so that git locates the repository from
    // the working directory it is given.
    options.env = platform::environment_with({}, kGitLocationVariables);
    options.cwd = cwd;
    // Captured steps get no standard input, so git cannot sit waiting on the terminal; uncaptured
    // steps inherit it and have their output discarded.
    options.stdin_from = capture ? platform::StdinFrom::Null : platform::StdinFrom::Inherit;
    options.stdout_to = capture ? platform::OutputTo::Capture : platform::OutputTo::Discard;
    options.stderr_to = capture ? platform::OutputTo::Capture : platform::OutputTo::Discard;
    // The arguments go over as a vector to a program found by the name "git", so no shell ever
    // reads them.
    auto result = platform::run_process("git", options);
    if (!result) return std::nullopt;
    return std::move(*result);
}

}  // namespace

fs::path psyche_status_path(const StateDir& state, const std::string& id) { return state.status_file(id); }

std::optional<PsycheStatus> parse_psyche_status(std::string_view text) {
    // nlohmann keeps the last of two equal keys silently; a repeated key is caught
    // here while parsing, per object.
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    // object_start pushes a fresh key set and object_end pops it, so each key is checked only
    // against its own object. In {"a":1,"b":{"a":2}} the inner "a" is allowed; in {"a":1,"a":2}
    // the second insert fails and marks the text duplicate. Returning true keeps every parsed
    // value.
    nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start) open_objects.emplace_back();
        else if (event == E::object_end && !open_objects.empty()) open_objects.pop_back();
        else if (event == E::key && !open_objects.empty() &&
                 !open_objects.back().insert(parsed.get<std::string>()).second)
            duplicate = true;
        return true;
    };
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text.begin(), text.end(), check);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    // A top-level array, string or number is refused just as a repeated key is.
    if (duplicate || !doc.is_object()) return std::nullopt;
    const auto gen = doc.find("generation");
    const auto name = doc.find("session_name");
    const auto started = doc.find("last_started");
    if (gen == doc.end() || name == doc.end() || started == doc.end()) return std::nullopt;
    // is_number_unsigned is false for negative and fractional values. Anything above 4294967295 is
    // refused, so the cast below never truncates.
    if (!gen->is_number_unsigned() || gen->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    if (!name->is_string() || !started->is_string()) return std::nullopt;
    PsycheStatus status{static_cast<std::uint32_t>(gen->get<std::uint64_t>()), name->get<std::string>(),
                        started->get<std::string>(), std::nullopt};
    // The period is an addition of ours: a value that is not a positive whole number is ignored.
    if (const auto period = doc.find("period");
        period != doc.end() && period->is_number_unsigned() && period->get<std::uint64_t>() > 0)
        status.period = period->get<std::uint64_t>();
    return status;
}

std::string render_psyche_status(const PsycheStatus& status) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    doc["generation"] = status.generation;
    doc["session_name"] = status.session_name;
    doc["last_started"] = status.last_started;
    if (status.period) doc["period"] = *status.period;
    // Compact output with no indentation and no ASCII escaping. Invalid UTF-8 inside a string is
    // replaced with U+FFFD rather than throwing.
    return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::optional<PsycheStatus> read_psyche_status(const StateDir& state, const std::string& id) {
    const auto text = state.disk().read(psyche_status_path(state, id));
    // A missing file and text that is not valid UTF-8 are both unreadable, before any parsing.
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return parse_psyche_status(*text);
}

std::expected<void, std::string> write_psyche_status(const StateDir& state, const std::string& id,
                                                     const PsycheStatus& status) {
    if (auto r = state.disk().replace(psyche_status_path(state, id), render_psyche_status(status)); !r)
        return std::unexpected(r.error().message);
    return {};
}

std::string git_commit_message(std::string_view id, std::uint32_t gen, std::uint64_t n) {
    return fmt::format("{} g{} #{}", id, gen, n);
}

std::string git_generation_grep(std::string_view id, std::uint32_t gen) {
    // The ^ anchors the pattern at the start of the message line, and the trailing " #" keeps
    // generation 1 from counting "a g12 #3" under "^a g1 #".
    return fmt::format("--grep=^{} g{} #", id, gen);
}

std::string git_generation_tag(std::string_view id, std::uint32_t gen) { return fmt::format("{}-gen-{}", id, gen); }

// "a\nb" and "a\nb\n" both give 2, "\n" gives 1, and "" gives 0.
std::uint64_t count_output_lines(std::string_view text) {
    if (text.empty()) return 0;
    std::uint64_t lines = 0;
    for (char c : text)
        if (c == '\n') ++lines;
    if (!text.ends_with('\n')) ++lines;
    return lines;
}

bool git_available() {
    const auto probe = run_git({"--version"}, std::nullopt, false);
    return probe && probe->exit_code == 0;
}

bool psyche_files_committed(const StateDir& state, const std::string& id) {
    const auto status = run_git({"status", "--porcelain", "--untracked-files=all", "--",
                                 state.context_file(id).filename().string(), state.memformat_file(id).filename().string()},
                                state.psyches(), true);
    // Only exit 0 with empty porcelain output means both files are tracked and unchanged. A git
    // that cannot start, or a non-zero exit such as no repository, gives false.
    return status && status->exit_code == 0 && status->stdout_bytes.empty();
}

std::string git_failure_reason(std::string_view text, int exit_code) {
    // Lines are trimmed of tabs and spaces, and of a carriage return at the end. The first
    // "fatal:" or "error:" line wins even when it comes later, so "hint: x\nfatal: y" gives
    // "fatal: y". Blank-only output falls through to "exit status <code>".
    std::optional<std::string_view> first;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        if (line.empty()) continue;
        if (line.starts_with("fatal:") || line.starts_with("error:")) return std::string(line);
        if (!first) first = line;
    }
    if (first) return std::string(*first);
    return fmt::format("exit status {}", exit_code);
}

std::optional<std::string> git_identity_problem(platform::Disk& disk, const fs::path& repo) {
    // `git var` asks for the identities as strictly as a commit does.
    const std::optional<fs::path> where = disk.exists(repo) ? std::optional<fs::path>(repo) : std::nullopt;
    for (const char* which : {"GIT_AUTHOR_IDENT", "GIT_COMMITTER_IDENT"}) {
        const auto asked = run_git({"var", which}, where, true);
        // When git cannot be started there is nothing to report, matching git_available failing
        // elsewhere.
        if (!asked) return std::nullopt;
        if (asked->exit_code != 0) return git_failure_reason(utf8::lossy(asked->stderr_bytes), asked->exit_code);
    }
    return std::nullopt;
}

std::expected<void, std::string> save_psyche_context_git(const StateDir& state, const std::string& id) {
    const fs::path psyche_dir = state.psyches();
    const std::uint32_t gen = [&] {
        const auto status = read_psyche_status(state, id);
        // An unreadable or missing status file counts as generation 1.
        return status ? status->generation : 1u;
    }();

    if (!git_available()) {
        // The warning goes only to an agent whose ready file exists, and it is repeated at every
        // save without git.
        if (state.disk().exists(state.ready_file(id))) {
            try {
                (void)send::deliver_body(state, id, id + "-psyche", MISSING_GIT_WARNING);
            } catch (const Stop&) {
                // The warning is a courtesy; the caller's own save stands without it.
            }
        }
        return {};
    }

    // Every step runs whatever the one before did: a failed add or an empty commit
    // must not keep the tag from being set. Paths follow "--" so an id that starts
    // with '-' is never read as an option.
    if (!state.disk().exists(psyche_dir / ".git")) (void)run_git({"init"}, psyche_dir, false);
    std::vector<std::string> own;
    // Only files that exist are staged, and only those go into `own`. A missing context file
    // therefore leaves it out of the commit instead of failing the add.
    for (const fs::path& file : {state.context_file(id), state.memformat_file(id), state.wrapper_log_file(id)}) {
        if (!state.disk().exists(file)) continue;
        const std::string name = file.filename().string();
        (void)run_git({"add", "--", name}, psyche_dir, false);
        own.push_back(name);
    }

    const auto earlier = run_git({"log", "--oneline", git_generation_grep(id, gen)}, psyche_dir, true);
    // n is one past the commits already logged for this generation. With "a g3 #1" and "a g3 #2"
    // in the log, the next is "a g3 #3". When log cannot start or prints nothing, as in a
    // repository without commits, n is 1.
    const std::uint64_t n = earlier ? count_output_lines(utf8::lossy(earlier->stdout_bytes)) + 1 : 1;
    // The repository is shared by every agent: the commit names this agent's files,
    // so what another agent has staged stays out of it. Nothing of ours changed
    // (`diff --cached --quiet` exits 0) is no commit and no failure.
    std::optional<std::string> refused;
    if (!own.empty()) {
        std::vector<std::string> diff{"diff", "--cached", "--quiet", "--"};
        diff.insert(diff.end(), own.begin(), own.end());
        const auto changed = run_git(diff, psyche_dir, true);
        // Exit 1 from diff means staged changes to our files. Any other non-zero exit, or a diff
        // that could not start, also goes on to commit, so that commit's own error explains the
        // problem. With no files of our own, nothing is committed.
        if (!changed || changed->exit_code != 0) {
            // The paths after "--" limit the commit to this agent's files, leaving anything else
            // staged in the shared index.
            std::vector<std::string> commit{"commit", "--allow-empty-message", "-m", git_commit_message(id, gen, n), "--"};
            commit.insert(commit.end(), own.begin(), own.end());
            const auto committed = run_git(commit, psyche_dir, true);
            if (!committed) refused = std::string("git could not be started");
            else if (committed->exit_code != 0)
                refused = git_failure_reason(utf8::lossy(committed->stderr_bytes), committed->exit_code);
        }
    }

    const std::string tag = git_generation_tag(id, gen);
    const auto listed = run_git({"tag", "-l", "--", tag}, psyche_dir, true);
    // `tag -l` prints the name only when the tag exists. Output made only of blanks counts as
    // absent, and so does a listing that could not start.
    const bool tagged = listed && !listed->stdout_bytes.empty() &&
                        listed->stdout_bytes.find_first_not_of(" \t\r\n") != std::string::npos;
    // The tag is set on the current HEAD only while it does not yet exist. Later saves of the
    // generation therefore leave it where the first save put it, even when that save's commit was
    // refused.
    if (!tagged) (void)run_git({"tag", "--", tag}, psyche_dir, false);
    // A refused commit is reported only after the tag step has run.
    if (refused) return std::unexpected(fmt::format("git did not commit the context of {}: {}", id, *refused));
    return {};
}

}  // namespace quill::live
