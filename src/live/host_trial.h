#pragma once
// The host program that a live agent's runs start (Claude Code's `claude`),
// tried once with `--version` the way those runs start it: a host that is found
// but cannot run (an npm install whose Node is gone) is caught before an agent
// depends on it, rather than in a wrapper's log after every message is lost.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/run.h"

namespace quill::live {

// How long the trial waits for the host's answer.
inline constexpr std::chrono::milliseconds kHostTrialLimit{30'000};

using HostRun = std::expected<platform::RunResult, std::string>;

// Runs `<host> --version` within kHostTrialLimit.
HostRun try_host(const std::filesystem::path& host);

// Why the trial shows that the host cannot serve, naming it: it did not start,
// did not answer in time, or exited non-zero (the code, and the first line it
// wrote on standard error). Nothing when it answered.
std::optional<std::string> host_trial_failure(const std::filesystem::path& host, const HostRun& run);

// The first line of `text`, without its line end.
std::string first_line(std::string_view text);

}  // namespace quill::live
