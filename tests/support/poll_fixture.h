#pragma once
// A fresh state directory for tests that run `poll` and `send` processes. No
// newer version is installed before or after a test: a handoff test installs
// one, and a poll that finds it hands over to it instead of doing its own work.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "support/fresh_home.h"
#include "support/quill_run.h"

namespace quill::test {

class PollFixture : public FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        remove_newer_version();
    }
    void TearDown() override {
        remove_newer_version();
        FreshHome::TearDown();
    }
    static RunResult q(std::vector<std::string> args, const std::string& input = {},
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return quill(std::move(args), input, env);
    }
    static std::vector<std::string> poll_argv(std::vector<std::string> args) {
        args.insert(args.begin(), {QUILL_BIN, "poll"});
        return args;
    }
    static std::string msg(const std::string& from, const std::string& body) {
        return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>";
    }

private:
    static void remove_newer_version() {
        std::error_code ec;
        std::filesystem::remove(std::filesystem::path(std::getenv("CLAUDE_CONFIG_DIR")) / "plugins" /
                                    "installed_plugins.json",
                                ec);
    }
};

}  // namespace quill::test
