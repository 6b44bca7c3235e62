#pragma once
// Runs the plugin under the real Claude Code command, offline: the host talks to a
// scripted stand-in for the model API whose request log shows exactly what the
// model was shown. Each test gets a fresh home folder, state directory and project
// folder; every process it starts is ended by pid.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_process.h"
#include "support/stream_process.h"
#include "support/temp_home.h"

namespace quill::realhost {

namespace fs = std::filesystem;

// The folder of the real-host tools: QUILL_REALHOST_DIR from the environment when
// set, else the build's setting (the repository's ../shared/realhost).
fs::path tools_dir();

// The real `claude` executable (fetched once by the group's setup step), or nothing
// when the tools folder is absent.
std::optional<fs::path> claude_path();

// The scripted model API on a free loopback port. Its rules are tried in order
// against the newest user turn (see the tool's header); the process is ended by pid
// when this object goes.
class FakeModel {
public:
    FakeModel(const fs::path& dir, const nlohmann::json& rules);
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The bodies of the model requests received so far, in order (token counts left out).
    std::vector<nlohmann::json> requests() const;

private:
    fs::path log_;
    int port_ = 0;
    std::unique_ptr<test::StreamProcess> process_;
};

// All the text a request showed the model: the system prompt, every text block and
// every tool result of every turn, one after the other.
std::string shown_text(const nlohmann::json& request);

// How often `needle` occurs in `hay`.
std::size_t count(const std::string& hay, const std::string& needle);

// Writes a plugin version folder the way a user installs it: the executable under
// the name the program expects, the repository's hooks/hooks.json (when the
// repository has one) and the plugin manifest naming `version`.
void make_plugin(const fs::path& dir, const std::string& version);

// A local marketplace `tessel` offering the plugin `vey` at ./plugins/vey.
void make_marketplace(const fs::path& dir, const std::string& version);

class RealHostTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "home"; }
    fs::path vey_home() const { return root_ / "vey"; }
    // The state directory at vey_home(), for the test's own look at its files.
    const StateDir& state() const { return scratch_->state(); }
    fs::path project() const { return root_ / "project"; }
    fs::path claude() const { return claude_; }
    fs::path plugin_cache() const { return home() / ".claude" / "plugins" / "cache" / "tessel" / "vey"; }

    // Sets (or, with nothing, removes) a variable of this process's environment,
    // which every process the test starts inherits; restored after the test.
    void set_env(const std::string& name, const std::optional<std::string>& value);

    // Starts the scripted model and points the host at it.
    FakeModel& start_model(const nlohmann::json& rules);
    FakeModel& model() { return *model_; }

    // Through the host's own plugin commands: a local marketplace offering
    // `version`, added and installed; then the marketplace raised to `version` and
    // the plugin updated. Fatal failures when a command fails.
    void install_plugin(const std::string& version);
    void update_plugin(const std::string& version);
    fs::path market() const { return root_ / "market"; }

    // `claude <args...>` in the project folder with `input` on standard input,
    // ended with its process group when it outlives `limit`.
    test::RunResult host(const std::vector<std::string>& args, const std::string& input = {},
                         std::chrono::milliseconds limit = std::chrono::minutes(2));

private:
    fs::path root_;
    std::unique_ptr<test::ScratchState> scratch_;
    fs::path claude_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
    std::unique_ptr<FakeModel> model_;
};

// Text of a host run for a failure message.
std::string describe(const test::RunResult& r);

}  // namespace quill::realhost
