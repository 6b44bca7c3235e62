#pragma once
// A fresh state directory plus a project folder that is the current folder for
// the test, and git configured for the test alone (identity in the environment,
// no global or system configuration), for the live-agent commands.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/roost.h"
#include "common/types.h"
#include "platform/env.h"
#include "support/fresh_home.h"

namespace quill::test {

// Ids that must never reach a path: a parent step, a separator, empty, too long.
inline std::vector<std::string> bad_ids() { return {"../x", "a/b", "", std::string(65, 'a')}; }

class LiveFixture : public FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        std::error_code ec;
        saved_cwd_ = std::filesystem::current_path(ec);
        project_ = root() / "project";
        std::filesystem::create_directories(project_ / ".claude");
        std::filesystem::current_path(project_);
        for (const auto& [name, value] : git_env()) set_saved(name, value);
    }
    void TearDown() override {
        std::error_code ec;
        if (!saved_cwd_.empty()) std::filesystem::current_path(saved_cwd_, ec);
        for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
            if (it->second) platform::set_env(it->first, *it->second);
            else platform::unset_env(it->first);
        }
        FreshHome::TearDown();
    }

    // Sets a variable for this test only.
    void set_saved(const std::string& name, const std::string& value) {
        saved_env_.emplace_back(name, platform::get_env(name));
        platform::set_env(name, value);
    }

    // Removes a variable for this test only.
    void unset_saved(const std::string& name) {
        saved_env_.emplace_back(name, platform::get_env(name));
        platform::unset_env(name);
    }

    // git with no identity at all: none in the environment, none to guess from.
    void without_git_identity() {
        for (const char* name : {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL",
                                 "EMAIL"})
            unset_saved(name);
        set_saved("GIT_CONFIG_COUNT", "1");
        set_saved("GIT_CONFIG_KEY_0", "user.useConfigOnly");
        set_saved("GIT_CONFIG_VALUE_0", "true");
    }

    static std::vector<std::pair<std::string, std::string>> git_env() {
        return {{"GIT_AUTHOR_NAME", "Test"},         {"GIT_AUTHOR_EMAIL", "test@example.invalid"},
                {"GIT_COMMITTER_NAME", "Test"},      {"GIT_COMMITTER_EMAIL", "test@example.invalid"},
                {"GIT_CONFIG_NOSYSTEM", "1"},        {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    }

    const std::filesystem::path& project() const { return project_; }
    std::filesystem::path home() const { return root() / "vey"; }

    // A perch folder with a record whose pid is `pid` (a number, or "BUSY").
    static void make_perch(const std::string& id, PidValue pid, bool ready, PerchState state = PerchState::Live,
                           std::optional<std::uint32_t> parent = std::nullopt,
                           std::optional<std::string> cwd = std::nullopt) {
        const auto dir = scratch_state().perch(id);
        std::filesystem::create_directories(dir);
        InfoJson info = InfoJson::make(id, "listen", 1, "", state, parent, std::move(cwd));
        info.pid = std::move(pid);
        write_info_file(dir / "info.json", info);
        if (ready) spit(dir / "ready", "");
    }

private:
    std::filesystem::path saved_cwd_;
    std::filesystem::path project_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

}  // namespace quill::test
