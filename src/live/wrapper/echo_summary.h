#pragma once
// The summary step of an echo commune: the headless haiku run's command line, the
// prompt it reads on standard input, and how its JSON answer becomes brief texts.
#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quill::echo {

// The recursion guard: set in the summary run's environment, passed by the host to
// the hooks of the summary session, which then arm no further echo commune.
inline constexpr std::string_view ECHO_GUARD_ENV = "QUILL_ECHO_COMMUNE";

// The 64-byte tool allowance: read, search and list, git log/diff with any
// arguments, git status without.
inline constexpr std::string_view HAIKU_ALLOWED_TOOLS =
    "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)";

// A command built, not started.
struct HaikuCmd {
    std::string program;                                     // "claude", found on PATH
    std::vector<std::string> args;                           // the 15 arguments
    std::filesystem::path cwd;                               // the psyche folder
    std::vector<std::pair<std::string, std::string>> env_set;  // on top of the caller's environment
    std::vector<std::string> env_remove;                     // left out of it (not set to empty)
};

// "-p --model haiku --effort low --output-format json --no-session-persistence
// --disable-slash-commands --allowed-tools <tools> --add-dir <psyche_dir_arg>
// --add-dir <transcript_dir_arg>", run in `psyche_dir`, with QUILL_ECHO_COMMUNE=1
// and without QUILL_SESSION_ID.
HaikuCmd build_haiku_cmd(const std::filesystem::path& psyche_dir, std::string_view psyche_dir_arg,
                         std::string_view transcript_dir_arg);

// A line of its own that separates two briefs in the model's answer.
inline constexpr std::string_view BRIEF_MARKER = "=== NEXT BRIEF ===";

// The prompt: what to summarise (the excerpt file, named as the model should open
// it) and the form of the answer.
std::string build_prompt(std::string_view excerpt_path_arg, std::string_view self_id);

// The brief texts of the answer (the `--output-format json` document): its
// `result` text split at BRIEF_MARKER lines, each piece trimmed, blank pieces
// left out (a blank result gives none). An error text when the document does not
// parse, is not an object, reports `is_error` true, or has no text `result`.
std::expected<std::vector<std::string>, std::string> parse_summary_answer(std::string_view answer);

// How long the summary may run before it is killed: 10 minutes, or the whole
// number of milliseconds in QUILL_ECHO_SUMMARY_LIMIT_MS when that is set and > 0.
std::chrono::milliseconds summary_time_limit();
inline constexpr std::string_view SUMMARY_LIMIT_ENV = "QUILL_ECHO_SUMMARY_LIMIT_MS";

}  // namespace quill::echo
