#pragma once
// Everything the wrapper's loop does outside its own memory and the state folder's
// files: children, deliveries, the handoff lookup, clocks and sleeping. The real
// host runs processes; tests script a host with (exit code, output) pairs.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quill::wrapper {

struct ChildResult {
    std::int32_t exit_code = 0;
    std::string out;
    std::string err;
    bool timed_out = false;
    bool ended_on_request = false;  // this process was asked to end, and ended the child early
};
// The error says why the child could not be started.
using ChildOutcome = std::expected<ChildResult, std::string>;

class WrapperHost {
public:
    virtual ~WrapperHost() = default;
    // Whether this process was asked to end (a termination request). From then on a
    // waited child (the inner poll, a Claude run, an `_echo-commune` run) is asked to
    // end too, and ended at once after a short grace, and says ended_on_request;
    // sleep_for returns at once.
    virtual bool asked_to_end() = 0;
    // The inner poll: the own executable with `args`, QUILL_UNDER_WRAPPER=1, waited for;
    // with `handoff_held`, also QUILL_HANDOFF_HELD=1 (it neither hands over nor defers).
    virtual ChildOutcome run_inner_poll(const std::vector<std::string>& args, std::chrono::seconds limit,
                                        bool handoff_held) = 0;
    // An `_echo-commune` run of the own executable, waited for (the orphan path).
    virtual ChildOutcome run_echo_commune(const std::vector<std::string>& args, std::chrono::seconds limit) = 0;
    // `cli` (searched on the path) with `args`, `input` on standard input.
    virtual ChildOutcome run_claude(const std::string& cli, const std::vector<std::string>& args,
                                    const std::string& input, std::chrono::seconds limit) = 0;
    // A detached `_echo-commune` run of the own executable; its pid.
    virtual std::expected<std::uint32_t, std::string> start_echo_commune(const std::vector<std::string>& args) = 0;
    // The successor wrapper from `program`, with VEY_WRAPPER_HANDOFF=1; its pid.
    virtual std::expected<std::uint32_t, std::string> start_successor(const std::filesystem::path& program,
                                                                      const std::vector<std::string>& args) = 0;
    // Whether `pid` still runs as the successor started with `args`.
    virtual bool successor_runs(std::uint32_t pid, const std::vector<std::string>& args) = 0;
    // Ends `pid` while it still runs as that successor, then waits up to `limit`
    // until it has gone. True when it is gone.
    virtual bool end_successor(std::uint32_t pid, const std::vector<std::string>& args, std::chrono::seconds limit) = 0;
    // One delivery; an empty `from` sends anonymously. Never throws. Nothing when the
    // message was taken or spooled; else why it was refused or could not be stored.
    virtual std::optional<std::string> deliver(const std::string& target, const std::string& from,
                                               const std::string& body) = 0;
    virtual std::optional<std::filesystem::path> handoff_available() = 0;
    // Whether `pid` is a live poll of this program for `perch_id`, other than this process.
    virtual bool polls_for(std::uint32_t pid, const std::string& perch_id) = 0;
    virtual bool pid_alive(std::uint32_t pid) = 0;
    virtual bool on_search_path(const std::string& program) = 0;
    virtual std::chrono::steady_clock::time_point now() = 0;
    virtual void sleep_for(std::chrono::seconds d) = 0;
};

}  // namespace quill::wrapper
