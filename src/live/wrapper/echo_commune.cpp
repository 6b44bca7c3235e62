#include "live/wrapper/echo_commune.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/state_dir.h"
#include "common/time.h"
#include "common/types.h"
#include "live/commune_cursor.h"
#include "live/wrapper/echo_event.h"
#include "live/wrapper/echo_summary.h"
#include "platform/disk.h"
#include "platform/path_text.h"
#include "platform/run.h"
#include "platform/diagnostic.h"
#include "platform/env.h"

namespace quill::echo {
namespace {

namespace fs = std::filesystem;


std::optional<std::int64_t> parse_decimal(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

void log(std::string_view message) { platform::say(fmt::format("quill: _echo-commune: {}", message)); }

// The last bytes of a child's error output, for one log line.
std::string tail(std::string_view text, std::size_t max = 400) {
    text = trim(text);
    if (text.size() > max) text.remove_prefix(text.size() - max);
    std::string out(text);
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

struct Summary {
    std::vector<std::string> briefs;
    std::string exit_text = "-";  // "-" when not run, "timeout" when killed at the limit, else the code
    // Why a summary that was run gave no brief (not started, timed out, failed,
    // an error or no text for an answer): the window it was run for goes unbriefed.
    std::optional<std::string> failed;
};

// The summary runs in the psyche folder, so a relative path (a relative VEY_HOME or
// CLAUDE_CONFIG_DIR) would name another place there: it is told absolute ones.
fs::path absolute_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    return ec ? path : out;
}

// What the summary adds to its environment: the state directory and Claude
// Code's folder, absolute, so that the hooks it runs in the psyche folder reach
// the same places a relative setting named here.
std::vector<std::pair<std::string, std::string>> absolute_homes(const StateDir& state) {
    std::vector<std::pair<std::string, std::string>> out;
    if (auto home = state.environment_for_child()) out.push_back(std::move(*home));
    if (auto config = platform::get_env_nonempty("CLAUDE_CONFIG_DIR")) {
        const std::u8string text = absolute_or_same(platform::path_from_utf8(*config)).u8string();
        out.emplace_back("CLAUDE_CONFIG_DIR", std::string(text.begin(), text.end()));
    }
    return out;
}

Summary summarise(const StateDir& state, const fs::path& psyche_folder, const fs::path& transcript,
                  const fs::path& excerpt_file, std::string_view self_id) {
    Summary out;
    const fs::path psyche = absolute_or_same(psyche_folder);
    const fs::path excerpt = absolute_or_same(excerpt_file);
    const HaikuCmd cmd = build_haiku_cmd(psyche, roost::to_forward_slash(psyche),
                                         roost::to_forward_slash(absolute_or_same(transcript).parent_path()));
    platform::RunOptions options;
    options.args = cmd.args;
    auto env_set = cmd.env_set;
    for (auto& pair : absolute_homes(state)) env_set.push_back(std::move(pair));
    options.env = platform::environment_with(env_set, cmd.env_remove);
    options.cwd = cmd.cwd;
    options.stdin_from = platform::StdinFrom::Text;
    options.stdin_text = build_prompt(roost::to_forward_slash(excerpt), self_id);
    options.stdout_to = platform::OutputTo::Capture;
    options.stderr_to = platform::OutputTo::Capture;
    options.time_limit = summary_time_limit();

    const auto run = platform::run_process(cmd.program, options);
    if (!run) {
        log(fmt::format("the summary could not be started: {}", run.error()));
        out.failed = "the summary could not be started";
        return out;
    }
    if (run->timed_out) {
        out.exit_text = "timeout";
        log(fmt::format("the summary was killed after {} ms without an answer", options.time_limit->count()));
        out.failed = "the summary timed out";
        return out;
    }
    out.exit_text = std::to_string(run->exit_code);
    if (run->exit_code != 0) {
        const std::string said = tail(run->stderr_bytes);
        log(said.empty() ? fmt::format("the summary failed with exit code {} and said nothing on standard error",
                                       run->exit_code)
                         : fmt::format("the summary failed with exit code {}: {}", run->exit_code, said));
        out.failed = fmt::format("the summary exited with code {}", run->exit_code);
        return out;
    }
    auto briefs = parse_summary_answer(run->stdout_bytes);
    if (!briefs) {
        log(fmt::format("the summary failed: {}", briefs.error()));
        out.failed = "the summary's answer was unusable";
        return out;
    }
    // The window holds conversation and the model is asked to brief it: an answer
    // without any text is a summary that did not work, not a quiet window.
    if (briefs->empty()) {
        log("the summary failed: the answer holds no brief text");
        out.failed = "the summary gave no brief";
        return out;
    }
    out.briefs = std::move(*briefs);
    return out;
}

// What became of the briefs: how many went to the psyche, how many of those it
// got, and whether a copy for Self was lost.
struct Dispatched {
    std::size_t to_psyche = 0;
    std::size_t psyche_got = 0;
    bool self_missed = false;
    bool all_reached_the_psyche() const { return psyche_got == to_psyche; }
};

Dispatched dispatch(const StateDir& state, const cli::EchoCommune& cmd, const std::vector<std::string>& briefs) {
    // Each delivery is judged on its own: one that was refused, failed or stopped on
    // a broken state folder is said and counted, and the next brief is still tried.
    const auto delivered = [](std::string_view target, const auto& deliver) {
        try {
            const send::Delivery d = deliver();
            if (d.outcome == send::DeliveryOutcome::Sent || d.outcome == send::DeliveryOutcome::Spooled) return true;
            log(fmt::format("the brief for {} was not delivered: {}", target, d.error));
        } catch (const std::exception& e) {
            log(fmt::format("the brief for {} was not delivered: {}", target, e.what()));
        }
        return false;
    };
    Dispatched out;
    dispatch_commune_markers(
        cmd.self_id, cmd.psyche_id, briefs, local_iso_now(), cmd.forward_to_self,
        [&](std::string_view target, std::string_view body) {
            ++out.to_psyche;
            if (delivered(target, [&] { return send::deliver_body_anonymous(state, target, body); })) ++out.psyche_got;
        },
        [&](std::string_view target, std::string_view from, std::string_view body) {
            if (!delivered(target, [&] { return send::deliver_body(state, target, from, body); })) out.self_missed = true;
        });
    return out;
}

}  // namespace


std::expected<void, std::string> check_run_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
    if (!is_uuid_shape(session_uuid))
        return std::unexpected(fmt::format("invalid session id '{}': must be a UUID", session_uuid));
    if (!validate_agent_id(self_id))
        return std::unexpected(fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", self_id));
    if (psyche_id != fmt::format("{}-psyche", self_id))
        return std::unexpected(fmt::format("invalid psyche id '{}': must be '{}-psyche'", psyche_id, self_id));
    return {};
}

std::optional<fs::path> locate_transcript(const fs::path& projects_root, const std::optional<std::string>& recorded_cwd,
                                          std::string_view session_uuid) {
    const fs::path name = platform::path_from_utf8(fmt::format("{}.jsonl", session_uuid));
    std::error_code ec;
    if (recorded_cwd && !recorded_cwd->empty()) {
        const fs::path primary = projects_root / encode_project_path(platform::path_from_utf8(*recorded_cwd)) / name;
        if (fs::exists(primary, ec)) return primary;
    }
    fs::directory_iterator it(projects_root, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        std::error_code ignored;
        if (!it->is_directory(ignored)) continue;
        fs::path candidate = it->path() / name;
        if (fs::exists(candidate, ignored)) return candidate;
    }
    return std::nullopt;
}

std::int64_t read_commune_cursor(platform::Disk& disk, const fs::path& cursor_file) {
    // Missing, a link or not a regular file all read as no cursor.
    const auto text = disk.read(cursor_file);
    if (!text) return 0;
    return parse_decimal(trim(*text)).value_or(0);
}

void advance_commune_cursor(const StateDir& state, std::string_view self_id, std::uint64_t epoch) {
    const std::int64_t current = read_commune_cursor(state.disk(), live::last_commune_epoch_path(state, self_id));
    if (current > 0 && static_cast<std::uint64_t>(current) > epoch) return;
    live::write_last_commune_epoch(state, self_id, epoch);
}

void remove_stale_excerpts(platform::Disk& disk, const fs::path& psyche_dir, std::uint64_t now) {
    std::error_code ec;
    fs::directory_iterator it(psyche_dir, ec);
    for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
        const auto stamp = StateDir::echo_input_epoch(it->path().filename().string());
        if (!stamp || *stamp + EXCERPT_KEEP_SECONDS >= now) continue;
        (void)disk.remove(it->path());
    }
}

fs::path claim_excerpt_path(const StateDir& state, std::uint64_t epoch) {
    for (std::uint64_t next = epoch; next < epoch + 1000; ++next) {
        const fs::path path = live::echo_input_path(state, next);
        const auto claimed = state.disk().write_new(path, "");
        // Only a name already taken moves on; any other failure is left for the
        // excerpt to meet and report.
        if (claimed || !claimed.error().already_exists()) return path;
    }
    return live::echo_input_path(state, epoch);
}

std::string format_run_line(const ExcerptSource& source, std::size_t briefs, std::string_view exit_text,
                            std::string_view failure) {
    const auto [bytes, lines, unreadable, tag] = source.tag();
    (void)unreadable;
    const std::string counts = fmt::format("{} bytes={} lines={} briefs={} exit={}", tag, bytes, lines, briefs, exit_text);
    if (failure.empty()) return "echo-commune " + counts;
    return fmt::format("echo-commune failed: {}; {}", failure, counts);
}

}  // namespace quill::echo

namespace quill {

int run_echo_commune(const cli::EchoCommune& cmd, const OpenStateDir& open_state) {
    using namespace echo;
    if (auto ok = check_run_args(cmd.session_uuid, cmd.self_id, cmd.psyche_id); !ok) return cmd::fail(ok.error());
    // No gate of its own: a forced run and a plain one behave alike.

    const StateDir state = open_state();
    const auto info = read_perch_record(state, cmd.self_id);
    const auto transcript =
        locate_transcript(claude_projects_root(), info ? info->cwd : std::nullopt, cmd.session_uuid);
    const std::filesystem::path psyche = state.psyches();

    // The cursor time is taken before the transcript is read, so that lines written
    // while this run works fall into the next window instead of being skipped.
    const std::uint64_t window_end = now_epoch_or_zero();
    remove_stale_excerpts(state.disk(), psyche, window_end);
    const std::int64_t last_epoch =
        read_commune_cursor(state.disk(), live::last_commune_epoch_path(state, cmd.self_id));
    // A missing transcript creates no excerpt file.
    const std::filesystem::path excerpt = transcript ? claim_excerpt_path(state, window_end) : std::filesystem::path();
    const ExcerptSource source =
        transcript ? ExcerptSource::from_result(extract_excerpt(state.disk(), *transcript, excerpt, last_epoch, EXCERPT_BUDGET))
                   : ExcerptSource(ExcerptMissing{});
    if (std::holds_alternative<ExcerptMissing>(source.value()) && !excerpt.empty())
        (void)state.disk().remove(excerpt);  // the transcript vanished after it was found: leave no claimed file behind
    if (const auto* err = std::get_if<ExcerptIoErr>(&source.value()))
        log(fmt::format("the transcript could not be excerpted: {}", err->message));

    Summary summary;
    Dispatched dispatched;
    const auto [bytes, lines, unreadable, tag] = source.tag();
    (void)bytes;
    (void)tag;
    if (unreadable > 0) log(fmt::format("{} transcript lines were not UTF-8 and were skipped", unreadable));
    // An empty window has nothing to brief.
    if (source.is_ok() && lines > 0) {
        summary = summarise(state, psyche, *transcript, excerpt, cmd.self_id);
        if (!summary.briefs.empty()) dispatched = dispatch(state, cmd, summary.briefs);
    }

    // A window the psyche did not hear of in full is briefed again by the next
    // run: the cursor stays.
    const bool heard = dispatched.all_reached_the_psyche();
    if (!heard)
        log(fmt::format("{} of {} briefs did not reach {}; the commune cursor stays where it was",
                        dispatched.to_psyche - dispatched.psyche_got, dispatched.to_psyche, cmd.psyche_id));
    if (heard && should_bump_cursor(source)) advance_commune_cursor(state, cmd.self_id, window_end);

    // Every way this window went unbriefed, each already said on standard error:
    // the line and the exit code say so too, so no reader takes it for a brief given.
    std::vector<std::string> failures;
    if (std::holds_alternative<ExcerptIoErr>(source.value())) failures.emplace_back("the transcript could not be excerpted");
    if (summary.failed) failures.push_back(*summary.failed);
    if (!heard)
        failures.push_back(fmt::format("{} of {} briefs did not reach {}", dispatched.to_psyche - dispatched.psyche_got,
                                       dispatched.to_psyche, cmd.psyche_id));
    if (dispatched.self_missed) failures.push_back(fmt::format("a brief did not reach {}", cmd.self_id));
    std::string failure;
    for (const auto& f : failures) failure += (failure.empty() ? "" : ", ") + f;

    // Only the briefs the psyche got are counted.
    fmt::print("{}\n", format_run_line(source, dispatched.psyche_got, summary.exit_text, failure));
    std::fflush(stdout);
    return failure.empty() ? 0 : 1;
}

}  // namespace quill
