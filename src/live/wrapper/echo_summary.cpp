/*
 * Builds the inputs of a headless summary run and reads back what it produced. build_haiku_cmd
 * gives the program, arguments, folder and environment changes. build_prompt gives the
 * instructions that name the excerpt file and the brief separator. parse_summary_answer turns the
 * run's JSON answer into brief texts, split at the same BRIEF_MARKER the prompt asks for.
 * summary_time_limit gives how long the run may take. The functions share no state; only the
 * marker ties the prompt to the parser.
 */
#include "live/wrapper/echo_summary.h"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/env.h"

namespace quill::echo {
namespace {

using json = nlohmann::json;

// Returns an empty view when the text is all whitespace, so a blank piece or a marker line padded
// with spaces or a trailing "\r" compares as expected.
std::string_view trim(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\f\v";
    const auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(space);
    return s.substr(first, last - first + 1);
}

}  // namespace

HaikuCmd build_haiku_cmd(const std::filesystem::path& psyche_dir, std::string_view psyche_dir_arg,
                         std::string_view transcript_dir_arg) {
    HaikuCmd cmd;
    cmd.program = "claude";
    // The tool list goes in as one argument even though it holds spaces, so it reaches the program
    // as a single value after --allowed-tools.
    cmd.args = {"-p",
                "--model",
                "haiku",
                "--effort",
                "low",
                "--output-format",
                "json",
                "--no-session-persistence",
                "--disable-slash-commands",
                "--allowed-tools",
                std::string(HAIKU_ALLOWED_TOOLS),
                "--add-dir",
                std::string(psyche_dir_arg),
                "--add-dir",
                std::string(transcript_dir_arg)};
    cmd.cwd = psyche_dir;
    // Setting the guard here keeps the summary session's own hooks from starting another echo
    // commune.
    cmd.env_set = {{std::string(ECHO_GUARD_ENV), "1"}};
    // Removed, not emptied: an empty value would still name a session to the hooks.
    cmd.env_remove = {"QUILL_SESSION_ID"};
    return cmd;
}

std::string build_prompt(std::string_view excerpt_path_arg, std::string_view self_id) {
    // The placeholders are positional: {0} is self_id, {1} the excerpt path, {2} the marker, which
    // must be the exact text parse_summary_answer compares trimmed lines with.
    return fmt::format(
        "You write an echo commune: a short brief for the psyche of the agent \"{0}\" about what the agent's "
        "working session has done since the last brief.\n"
        "\n"
        "Read the file {1} (it lies in your working folder). It holds the newest conversation lines of that "
        "session's transcript, one JSON object per line, oldest first: the user's messages and the agent's "
        "replies and thinking since the last brief.\n"
        "\n"
        "Write the brief: what the agent did, what it decided and why, what it learned, and what is open or "
        "next. Keep it short (at most about 200 words), in plain text, without a preamble or headings. Report "
        "only what the excerpt shows; you may use git log, git diff and git status to check what changed.\n"
        "If the session worked on clearly separate matters, write one brief per matter and put a line holding "
        "exactly \"{2}\" between two briefs.\n"
        "If nothing worth reporting happened, say so in one short line.\n",
        self_id, excerpt_path_arg, BRIEF_MARKER);
}

std::expected<std::vector<std::string>, std::string> parse_summary_answer(std::string_view answer) {
    const json doc = json::parse(answer, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return std::unexpected(std::string("the answer is not a JSON document"));
    if (!doc.is_object()) return std::unexpected(std::string("the answer is not a JSON object"));
    // Only a boolean true counts as an error; a missing or non-boolean is_error is ignored.
    if (const auto it = doc.find("is_error"); it != doc.end() && it->is_boolean() && it->get<bool>())
        return std::unexpected(std::string("the answer reports an error"));
    const auto result = doc.find("result");
    if (result == doc.end() || !result->is_string())
        return std::unexpected(std::string("the answer has no result text"));

    std::vector<std::string> briefs;
    const std::string_view text = result->get_ref<const std::string&>();
    std::string current;
    // Trims the gathered text and keeps it only when something is left, so a leading marker or two
    // markers in a row add no empty brief.
    const auto close_brief = [&] {
        if (const auto brief = trim(current); !brief.empty()) briefs.emplace_back(brief);
        current.clear();
    };
    std::size_t pos = 0;
    // The loop runs while pos <= size so that a last line without "\n" is read; for "a\n=== NEXT
    // BRIEF ===\nb" the lines "a", the marker and "b" give the briefs "a" and "b".
    while (pos <= text.size()) {
        const auto end = text.find('\n', pos);
        const auto line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (trim(line) == BRIEF_MARKER) {
            close_brief();
        } else {
            current.append(line);
            // The "\n" is put back only when the line had one, keeping line breaks inside a brief.
            if (end != std::string_view::npos) current.push_back('\n');
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
    }
    close_brief();
    return briefs;
}

std::chrono::milliseconds summary_time_limit() {
    if (const auto text = platform::get_env_nonempty(std::string(SUMMARY_LIMIT_ENV))) {
        long long ms = 0;
        // A sign other than "-", surrounding spaces, trailing text, overflow, zero or a negative
        // value all fall back to ten minutes.
        const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
        if (ec == std::errc{} && end == text->data() + text->size() && ms > 0) return std::chrono::milliseconds(ms);
    }
    return std::chrono::minutes(10);
}

}  // namespace quill::echo
