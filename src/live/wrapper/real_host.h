#pragma once
// The wrapper's host for a real process: children through the platform runner,
// deliveries through the fabric.
#include "common/state_dir.h"
#include "live/wrapper/host.h"

namespace quill::wrapper {

class RealHost final : public WrapperHost {
public:
    // Deliveries reach the perches of `state`.
    explicit RealHost(StateDir state) : state_(std::move(state)) {}

    bool asked_to_end() override;
    ChildOutcome run_inner_poll(const std::vector<std::string>& args, std::chrono::seconds limit,
                                bool handoff_held) override;
    ChildOutcome run_echo_commune(const std::vector<std::string>& args, std::chrono::seconds limit) override;
    ChildOutcome run_claude(const std::string& cli, const std::vector<std::string>& args, const std::string& input,
                            std::chrono::seconds limit) override;
    std::expected<std::uint32_t, std::string> start_echo_commune(const std::vector<std::string>& args) override;
    std::expected<std::uint32_t, std::string> start_successor(const std::filesystem::path& program,
                                                              const std::vector<std::string>& args) override;
    bool successor_runs(std::uint32_t pid, const std::vector<std::string>& args) override;
    bool end_successor(std::uint32_t pid, const std::vector<std::string>& args, std::chrono::seconds limit) override;
    std::optional<std::string> deliver(const std::string& target, const std::string& from,
                                       const std::string& body) override;
    std::optional<std::filesystem::path> handoff_available() override;
    bool polls_for(std::uint32_t pid, const std::string& perch_id) override;
    bool pid_alive(std::uint32_t pid) override;
    bool on_search_path(const std::string& program) override;
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::seconds d) override;

private:
    StateDir state_;
};

// `_psyche-wrapper`: validates its arguments, then opens the state directory
// (kept for the whole run) and runs the loop; 0 when it ended cleanly or handed
// over, 1 for bad arguments.
int run_psyche_wrapper_process(const OpenStateDir& open_state, const std::string& self_id, std::uint64_t period, std::uint32_t gen,
                               const std::string& session_name);

}  // namespace quill::wrapper
