/*
 * Runs the host once with --version under a time limit and turns the run into a failure reason or
 * none.
 */
#include "live/host_trial.h"

#include <fmt/format.h>

namespace quill::live {

HostRun try_host(const std::filesystem::path& host) {
    platform::RunOptions options;
    options.args = {"--version"};
    options.time_limit = kHostTrialLimit;
    return platform::run_process(host, options);
}

std::optional<std::string> host_trial_failure(const std::filesystem::path& host, const HostRun& run) {
    const std::string where = host.string();
    if (!run) return fmt::format("{} does not start: {}", where, run.error());
    if (run->timed_out)
        return fmt::format("{} --version did not answer within {} s", where, kHostTrialLimit.count() / 1000);
    if (run->exit_code == 0) return std::nullopt;
    const std::string said = first_line(run->stderr_bytes);
    return fmt::format("{} --version exited with {}{}{}", where, run->exit_code, said.empty() ? "" : ": ", said);
}

std::string first_line(std::string_view text) {
    // With no newline, find gives npos and substr keeps the whole text; a trailing carriage return
    // from a CRLF ending is then dropped.
    std::string line(text.substr(0, text.find('\n')));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace quill::live
