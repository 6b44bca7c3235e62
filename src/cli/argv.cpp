/*
 * Builds the argument lists this program passes to the processes it starts, and reads running
 * processes' command lines back through the same parser. Each builder uses either assemble's
 * options-first form, when a positional begins with '-', or the plain documented order. Each
 * reader starts from command_of, which runs parse_cli_from over a whole command line and picks out
 * the variant alternative it needs. process_polls and process_serves feed that reader the current
 * arguments of a process id.
 */
#include "cli/argv.h"

#include <algorithm>

#include "cli/cli.h"
#include "cli/commands.h"
#include "platform/process_args.h"

namespace quill::cli {
namespace {

// <command> <options...> [--] <positionals...>
std::vector<std::string> assemble(std::string_view command, std::vector<std::string> options,
                                  std::vector<std::string> positionals) {
    // Example: command "poll", options {"--psyche"} and positionals {"-a", "listen"} give poll
    // --psyche -- -a listen; with "a" in place of "-a" no "--" is added.
    std::vector<std::string> argv{std::string(command)};
    argv.insert(argv.end(), options.begin(), options.end());
    if (std::ranges::any_of(positionals, [](const std::string& p) { return p.starts_with('-'); }))
        argv.emplace_back("--");
    argv.insert(argv.end(), positionals.begin(), positionals.end());
    return argv;
}

bool any_dash(std::initializer_list<std::string_view> words) {
    return std::ranges::any_of(words, [](std::string_view w) { return w.starts_with('-'); });
}

}  // namespace

std::vector<std::string> build_inner_poll_argv(std::string_view psyche_id, std::uint64_t pulse_interval) {
    std::vector<std::string> options{"--psyche", "--pulse-interval", std::to_string(pulse_interval), "--once"};
    // Only the id needs testing: the other positional is the fixed word "listen", and the option
    // values are decimal numbers, so none of them begins with '-'.
    if (any_dash({psyche_id})) return assemble("poll", std::move(options), {std::string(psyche_id), "listen"});
    // Otherwise the documented order, with id and mode first and options after, e.g. poll a listen
    // --psyche --pulse-interval 30 --once.
    std::vector<std::string> argv{"poll", std::string(psyche_id), "listen"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self) {
    std::vector<std::string> options;
    if (force) options.emplace_back("--force");
    if (forward_to_self) options.emplace_back("--forward-to-self");
    return assemble("_echo-commune", std::move(options),
                    {std::string(session_uuid), std::string(self_id), std::string(psyche_id)});
}

std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id) {
    // The orphan path always forces and never forwards to self.
    return build_inner_argv(session_uuid, self_id, psyche_id, true, false);
}

std::vector<std::string> build_psyche_wrapper_argv(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                                   std::string_view session_name) {
    return assemble("_psyche-wrapper", {},
                    {std::string(self_id), std::to_string(period), std::to_string(gen), std::string(session_name)});
}

std::vector<std::string> build_spine_wrapper_argv(std::string_view spine_id, std::string_view touch_id) {
    return assemble("_spine-wrapper", {}, {std::string(spine_id), std::string(touch_id)});
}

std::vector<std::string> build_touch_wrapper_argv(std::string_view spine_id, std::string_view touch_id) {
    return assemble("_touch-wrapper", {}, {std::string(spine_id), std::string(touch_id)});
}

std::vector<std::string> rewrite_poll_argv(std::string_view id, bool live, bool psyche) {
    std::vector<std::string> options;
    // psyche wins over live when both are set, so at most one of the two flags is written.
    if (psyche)
        options.emplace_back("--psyche");
    else if (live)
        options.emplace_back("--live");
    if (any_dash({id})) return assemble("poll", std::move(options), {std::string(id), "listen"});
    std::vector<std::string> argv{"poll", std::string(id), "listen"};
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

std::vector<std::string> handoff_poll_argv(const Poll& poll) {
    std::vector<std::string> options;
    if (poll.setup) options.emplace_back("--setup");
    if (poll.psyche) options.emplace_back("--psyche");
    else if (poll.live) options.emplace_back("--live");
    // --timeout is written on every call, 0 included, while the other optional values appear only
    // when present.
    options.insert(options.end(), {"--timeout", std::to_string(poll.timeout)});
    if (poll.session_id) options.insert(options.end(), {"--session-id", *poll.session_id});
    if (poll.pulse_interval) options.insert(options.end(), {"--pulse-interval", std::to_string(*poll.pulse_interval)});
    if (poll.once) options.emplace_back("--once");
    // Options first and "--" before the positionals whenever one could read as an option.
    if (poll.session_id && poll.session_id->starts_with('-')) {
        // A value that begins with '-' must be attached to its option.
        for (std::size_t i = 0; i + 1 < options.size(); ++i)
            if (options[i] == "--session-id") {
                // Example: --timeout 5 --session-id -x becomes --timeout 5 --session-id=-x, so the
                // value cannot be read as an option; the "--" that assemble adds shields only
                // positionals.
                options[i] = "--session-id=" + options[i + 1];
                options.erase(options.begin() + static_cast<std::ptrdiff_t>(i) + 1);
                break;
            }
    }
    // assemble tests both id and mode, so a mode that begins with '-' also gets the "--".
    return assemble("poll", std::move(options), {poll.id, poll.mode});
}

namespace {

// The command a whole command line (program first) runs under this program's
// grammar; nothing for one it does not parse, or that names no command.
std::optional<Commands> command_of(const std::vector<std::string>& command_line) {
    // A line holding only the program word names no command, so it is turned away before parsing.
    if (command_line.size() < 2) return std::nullopt;
    auto parsed = parse_cli_from(command_line);
    // Help, version and parse errors all come back as failures and count as no command, as does a
    // root that matched no subcommand.
    if (!parsed || !parsed->command) return std::nullopt;
    return std::move(*parsed->command);
}

}  // namespace

std::optional<std::string> poll_perch_of(const std::vector<std::string>& command_line) {
    const auto command = command_of(command_line);
    const auto* poll = command ? std::get_if<Poll>(&*command) : nullptr;
    if (poll == nullptr) return std::nullopt;
    return poll->id;
}

std::optional<std::string> served_perch_of(const std::vector<std::string>& command_line) {
    const auto command = command_of(command_line);
    if (!command) return std::nullopt;
    if (const auto* poll = std::get_if<Poll>(&*command)) return poll->id;
    if (const auto* spine = std::get_if<SpineWrapper>(&*command)) return spine->spine_id;
    if (const auto* touch = std::get_if<TouchWrapper>(&*command)) return touch->touch_id;
    return std::nullopt;
}

std::optional<PsycheWrapper> psyche_wrapper_of(const std::vector<std::string>& command_line) {
    const auto command = command_of(command_line);
    const auto* wrapper = command ? std::get_if<PsycheWrapper>(&*command) : nullptr;
    if (wrapper == nullptr) return std::nullopt;
    return *wrapper;
}

bool runs_for_agent(const std::vector<std::string>& command_line, std::string_view self_id) {
    // Example: self_id "a" gives "a-psyche", so a poll of "a-psyche" or an _echo-commune for "a"
    // and "a-psyche" matches.
    const std::string psyche_id = std::string(self_id) + "-psyche";
    const auto command = command_of(command_line);
    if (!command) return false;
    if (const auto* poll = std::get_if<Poll>(&*command)) return poll->id == psyche_id;
    if (const auto* echo = std::get_if<EchoCommune>(&*command))
        return echo->self_id == self_id && echo->psyche_id == psyche_id;
    return false;
}

bool process_polls(std::uint32_t pid, std::string_view id) {
    const auto args = platform::process_arguments(pid);
    // A process that is gone yields no arguments and so false; the optional perch compares unequal
    // to id whenever the line is not a poll.
    return args && poll_perch_of(*args) == id;
}

std::function<bool(std::uint32_t)> polls_of(std::string_view id) {
    // The lambda keeps its own std::string copy of id, so it stays valid after the caller's
    // string_view is gone.
    return [id = std::string(id)](std::uint32_t pid) { return process_polls(pid, id); };
}

bool process_serves(std::uint32_t pid, std::string_view id) {
    const auto args = platform::process_arguments(pid);
    return args && served_perch_of(*args) == id;
}

}  // namespace quill::cli
