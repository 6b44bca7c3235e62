#include "live/wrapper/real_host.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "cli/argv.h"
#include "common/handoff.h"
#include "common/id_validate.h"
#include "common/perch_end.h"
#include "common/send.h"
#include "common/stop.h"
#include "live/wrapper/pid_file.h"
#include "live/wrapper/wrapper.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/signals.h"
#include "platform/program_search.h"
#include "platform/diagnostic.h"

namespace quill::wrapper {

namespace fs = std::filesystem;

namespace {

ChildOutcome run(const fs::path& program, const std::vector<std::string>& args, platform::EnvList env,
                 std::optional<std::string> input, std::chrono::seconds limit) {
    platform::RunOptions options;
    options.args = args;
    options.env = std::move(env);
    if (input) {
        options.stdin_from = platform::StdinFrom::Text;
        options.stdin_text = std::move(*input);
    }
    options.time_limit = std::chrono::duration_cast<std::chrono::milliseconds>(limit);
    // A wrapper asked to end does not wait for a child to finish: the child is asked
    // to end too (an inner poll puts back what it holds) and then ended.
    options.end_on_termination = CHILD_END_GRACE;
    auto result = platform::run_process(program, options);
    if (!result) return std::unexpected(result.error());
    return ChildResult{result->exit_code, std::move(result->stdout_bytes), std::move(result->stderr_bytes),
                       result->timed_out, result->ended_on_request};
}

}  // namespace

bool RealHost::asked_to_end() { return platform::termination_signal() != 0; }

ChildOutcome RealHost::run_inner_poll(const std::vector<std::string>& args, std::chrono::seconds limit,
                                      bool handoff_held) {
    const std::string name(handoff::UNDER_WRAPPER_ENV);
    const std::string held(handoff::HANDOFF_HELD_ENV);
    platform::EnvList set{{name, "1"}};
    if (handoff_held) set.emplace_back(held, "1");
    return run(platform::own_executable(), args, platform::environment_with(set, {name, held}), std::nullopt, limit);
}

ChildOutcome RealHost::run_echo_commune(const std::vector<std::string>& args, std::chrono::seconds limit) {
    return run(platform::own_executable(), args, {}, std::nullopt, limit);
}

ChildOutcome RealHost::run_claude(const std::string& cli, const std::vector<std::string>& args,
                                  const std::string& input, std::chrono::seconds limit) {
    return run(cli, args, {}, input, limit);
}

namespace {

std::expected<std::uint32_t, std::string> start_detached(const fs::path& program, const std::vector<std::string>& args,
                                                         platform::EnvList env) {
    platform::RunOptions options;
    options.args = args;
    options.env = std::move(env);
    options.detached = true;
    auto started = platform::run_process(program, options);
    if (!started) return std::unexpected(started.error());
    return started->pid;
}

}  // namespace

std::expected<std::uint32_t, std::string> RealHost::start_echo_commune(const std::vector<std::string>& args) {
    return start_detached(platform::own_executable(), args, {});
}

std::expected<std::uint32_t, std::string> RealHost::start_successor(const fs::path& program,
                                                                    const std::vector<std::string>& args) {
    const std::string name(handoff::WRAPPER_HANDOFF_ENV);
    return start_detached(program, args, platform::environment_with({{name, "1"}}, {name}));
}

bool RealHost::successor_runs(std::uint32_t pid, const std::vector<std::string>& args) {
    return runs_successor(pid, args);
}

bool RealHost::end_successor(std::uint32_t pid, const std::vector<std::string>& args, std::chrono::seconds limit) {
    // Only while it still runs as the successor started with `args`: its id may have
    // been reused. Not by its program's name: it may run from another install, or
    // through a script, and would then be left running.
    platform::kill_process_if(pid, platform::KillMode::Force, [&] { return runs_successor(pid, args); });
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (runs_successor(pid, args)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

std::optional<std::string> RealHost::deliver(const std::string& target, const std::string& from,
                                             const std::string& body) {
    try {
        const auto d = from.empty() ? send::deliver_body_anonymous(state_, target, body)
                                     : send::deliver_body(state_, target, from, body);
        if (d.outcome == send::DeliveryOutcome::Sent || d.outcome == send::DeliveryOutcome::Spooled) return std::nullopt;
        return d.error.empty() ? std::string("not delivered") : d.error;
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("not delivered");
    }
}

std::optional<fs::path> RealHost::handoff_available() { return handoff::handoff_available(); }

bool RealHost::polls_for(std::uint32_t pid, const std::string& perch_id) {
    return platform::is_own_program(pid) && cli::process_polls(pid, perch_id);
}

bool RealHost::pid_alive(std::uint32_t pid) { return platform::is_process_alive(pid); }

bool RealHost::on_search_path(const std::string& program) { return platform::find_program(program).has_value(); }

void RealHost::sleep_for(std::chrono::seconds d) {
    // In short steps: a wrapper asked to end must not sit out a long back-off first.
    const auto until = std::chrono::steady_clock::now() + d;
    while (!asked_to_end()) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50)));
    }
}

int run_psyche_wrapper_process(const OpenStateDir& open_state, const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                               const std::string& session_name) {
    // Arguments arrive from a command line anyone can write: check them before
    // they name a file or reach a child.
    if (auto ok = validate_agent_id(self_id); !ok) {
        platform::say(fmt::format("invalid agent_id '{}': must match [A-Za-z0-9_-]{{1,64}}", self_id));
        return 1;
    }
    if (session_name.empty() || session_name.size() > 200 ||
        session_name.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
        platform::say("invalid session name");
        return 1;
    }
    // Before anything is written that the wrapper's end must tidy: a request to end
    // is then only recorded, and the loop ends the way it ends normally.
    platform::install_termination_handlers();
    // One state directory, checked once, for the whole run.
    const StateDir state_dir = open_state();
    // Marked as the one serving the agent's psyche perch for its whole life:
    // `live stop` and `live revive` end the pid the pid file names only while it
    // holds this mark.
    mark_serving_for_life(state_dir, self_id + "-psyche");
    RealHost host(state_dir);
    WrapperState state(host, state_dir, self_id, period, gen, session_name);
    state.run();
    return 0;
}

}  // namespace quill::wrapper
