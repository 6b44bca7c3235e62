// `live start` and the psyche wrapper through the real binary, with the stand-in
// `claude` first on PATH: start, a message answered through a REPLY marker, file
// drops, a version handoff, the orphan path and `live stop`. Every process a test
// causes is ended by pid and waited for.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/event_line.h"
#include "common/roost.h"
#include "common/types.h"
#include "live/wrapper/pid_file.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "platform/run.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/stream_process.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

class LiveWrapperE2E : public test::FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        project_ = root() / "project";
        fs::create_directories(project_ / ".claude");
        fs::create_directories(calls());
        fs::create_directories(root() / "home");
    }
    void TearDown() override {
        // Whatever a failed test left running is ended by pid.
        (void)q({"live", "stop", "--all"});
        for (const auto pid : started_) {
            platform::kill_own_program(pid, platform::KillMode::Force);
            test::eventually([&] { return !platform::is_process_alive(pid); }, 5s);
        }
        FreshHome::TearDown();
    }

    fs::path calls() const { return root() / "calls"; }
    Env env() const {
        const fs::path standin = fs::path(QUILL_TEST_DATA).parent_path() / "standin";
        const char* path = std::getenv("PATH");
        return {{"CLAUDE_CONFIG_DIR", (root() / "claude").string()},
                {"HOME", (root() / "home").string()},
                {"PATH", standin.string() + ":" + (path ? path : "/usr/bin:/bin")},
                {"STANDIN_LOG_DIR", calls().string()},
                {"QUILL_SESSION_ID", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
    }
    test::RunResult q(std::vector<std::string> args, const std::string& input = {}) const {
        return test::quill(std::move(args), input, env());
    }
    // `quill <args>` run from the project folder.
    test::RunResult in_project(const std::vector<std::string>& args) const {
        std::string cmd = "cd '" + project_.string() + "' && exec '" + QUILL_BIN + "'";
        for (const auto& a : args) cmd += " '" + a + "'";
        return test::run({"/bin/sh", "-c", cmd}, {}, env());
    }
    std::optional<std::uint32_t> wrapper_pid() const { return wrapper::read_wrapper_pid("alice"); }
    std::string log() const { return test::slurp(psyche_dir() / "alice.log"); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
    bool eventually_logged(const std::string& text, std::chrono::milliseconds limit = 30s) const {
        return test::eventually([&] { return logged(text); }, limit);
    }
    // Claude calls whose first arguments are `prefix`.
    std::size_t calls_with(const std::vector<std::string>& prefix) const {
        std::size_t n = 0;
        for (const auto& entry : fs::directory_iterator(calls())) {
            const std::string args = test::slurp(entry.path() / "args");
            std::string want;
            for (const auto& p : prefix) want += p + "\n";
            n += args.starts_with(want);
        }
        return n;
    }
    void start_alice() {
        const auto started = in_project({"live", "start", "alice", "--period", "3"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        const auto pid = wrapper_pid();
        ASSERT_TRUE(pid);
        started_.push_back(*pid);
        EXPECT_NE(started.out.find("alice"), std::string::npos);
        EXPECT_NE(started.out.find(std::to_string(*pid)), std::string::npos);
        EXPECT_NE(started.out.find("$QUILL poll alice listen --live"), std::string::npos);
        EXPECT_TRUE(platform::is_process_alive(*pid));
        EXPECT_TRUE(fs::exists(roost::ready_file("alice-psyche")));
        ASSERT_TRUE(eventually_logged("poll iteration 1 starting"));
        EXPECT_EQ(calls_with({"-p", "--session-id"}), 1u);
    }
    // No process of this program serves alice or alice-psyche any more.
    static bool nothing_of_alice_runs() {
        const auto table = platform::snapshot_processes();
        if (!table) return false;
        for (const auto& [pid, info] : *table) {
            if (!platform::is_own_program(pid)) continue;
            const auto args = platform::process_arguments(pid);
            if (!args) continue;
            for (const auto& a : *args)
                if (a == "alice" || a == "alice-psyche") return false;
        }
        return true;
    }
    void send_to_psyche(const std::string& from, const std::string& body) {
        ASSERT_EQ(q({"send", "alice-psyche", from}, body).exit_code, 0);
    }

    fs::path project_;
    std::vector<std::uint32_t> started_;
};

TEST_F(LiveWrapperE2E, StartAnswersThroughMarkersHandlesDropsAndStopsCleanly) {
    start_alice();
    // A second start refuses while the wrapper runs; period 0 is refused too.
    const auto again = in_project({"live", "start", "alice"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already has a running psyche wrapper"), std::string::npos);
    EXPECT_EQ(in_project({"live", "start", "carol", "--period", "0"}).exit_code, 1);
    EXPECT_EQ(q({"_psyche-wrapper", "../x", "3", "0", "n"}).exit_code, 1);
    EXPECT_FALSE(fs::exists(roost::perch_dir("carol-psyche")));
    const auto ids = nlohmann::json::parse(test::slurp(project_ / ".claude" / "LIVE_AGENT_IDS.json"));
    EXPECT_EQ(ids["version"], 2);
    EXPECT_EQ(ids["last_used"], "alice");
    ASSERT_EQ(ids["ids"].size(), 1u);
    EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
    const auto self = read_info_file(roost::info_file("alice"));
    ASSERT_TRUE(self);
    EXPECT_EQ(self->state, PerchState::Live);
    EXPECT_EQ(self->session_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(self->cwd, project_.string());
    EXPECT_TRUE(self->parent_pid.has_value());

    // ping:42 from bob comes back to bob's poll as a reply from the psyche.
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    // A flood on Claude's standard error must not stall the run.
    test::spit(calls() / "stderr-flood", "512");
    send_to_psyche("bob", "ping:42");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:42</EVENT>");
    EXPECT_TRUE(eventually_logged("[MARKER] REPLY to bob: 7 chars"));
    EXPECT_FALSE(logged("ping:42"));
    EXPECT_FALSE(logged("pong:42"));

    fs::remove(calls() / "stderr-flood");

    // A commune drop is kept while Claude fails and deleted once it succeeds.
    const fs::path drop = project_ / ".claude" / "alice-commune.md";
    test::spit(drop, "what I did today");
    const std::string event = compose_file_drop_event("commune", roost::to_forward_slash(fs::canonical(drop)), "alice");
    test::spit(calls() / "resume-exit", "1");
    send_to_psyche("alice", event);
    ASSERT_TRUE(eventually_logged("exit=1 (will retry on next consume)"));
    EXPECT_TRUE(fs::exists(drop));
    fs::remove(calls() / "resume-exit");
    send_to_psyche("alice", event);
    ASSERT_TRUE(eventually_logged("(deleted)"));
    EXPECT_FALSE(fs::exists(drop));

    const auto pid = *wrapper_pid();
    const auto stopped = q({"live", "stop", "--all"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("Stopped alice: psyche wrapper " + std::to_string(pid)), std::string::npos) << stopped.out;
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 10s));
    EXPECT_TRUE(test::eventually(nothing_of_alice_runs, 10s));
    EXPECT_FALSE(fs::exists(roost::ready_file("alice-psyche")));
}

TEST_F(LiveWrapperE2E, ReviveReplacesTheRunningWrapperAndForkStartsTheNewAgent) {
    start_alice();
    const auto old_pid = *wrapper_pid();
    const auto revived = in_project({"live", "revive", "alice", "--period", "3"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    const auto new_pid = *wrapper_pid();
    started_.push_back(new_pid);
    EXPECT_NE(new_pid, old_pid);
    EXPECT_FALSE(platform::is_process_alive(old_pid));
    EXPECT_TRUE(platform::is_process_alive(new_pid));

    const auto no_context = in_project({"live", "fork", "ghost", "dave"});
    EXPECT_EQ(no_context.exit_code, 1);
    EXPECT_NE(no_context.err.find("NO_CONTEXT:ghost"), std::string::npos);
    test::spit(psyche_dir() / "alice.md", "ctx\n");
    const auto forked = in_project({"live", "fork", "alice", "dave", "--period", "3"});
    ASSERT_EQ(forked.exit_code, 0) << forked.err;
    const auto dave = wrapper::read_wrapper_pid("dave");
    ASSERT_TRUE(dave);
    started_.push_back(*dave);
    EXPECT_EQ(test::slurp(psyche_dir() / "dave.md"), "ctx\n");
    EXPECT_EQ(q({"live", "stop", "--all"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(new_pid) && !platform::is_process_alive(*dave); }, 10s));
}

TEST_F(LiveWrapperE2E, NewerInstalledVersionTakesOverWithoutANewSession) {
    start_alice();
    const auto old_pid = *wrapper_pid();
    const fs::path version = root() / "cache" / "1.10.7";
    fs::create_directories(version / ".claude-plugin");
    fs::copy_file(QUILL_BIN, version / "quill");
    test::spit(version / ".claude-plugin" / "plugin.json", R"({"name":"vey","version":"1.10.7"})");
    test::spit(root() / "claude" / "plugins" / "installed_plugins.json",
               R"({"plugins":{"vey@tessel":[{"installPath":")" + version.string() + R"("}]}})");
    ASSERT_TRUE(test::eventually([&] { return wrapper_pid() && *wrapper_pid() != old_pid; }, 30s));
    const auto new_pid = *wrapper_pid();
    started_.push_back(new_pid);
    EXPECT_TRUE(platform::is_process_alive(new_pid));
    ASSERT_TRUE(eventually_logged("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(old_pid); }, 10s));
    EXPECT_EQ(calls_with({"-p", "--session-id"}), 1u);
    EXPECT_EQ(q({"live", "stop", "alice"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(new_pid); }, 10s));
}

// A newer install whose executable dies at once: the wrapper sees its successor
// never take over, keeps serving on its own version, and does not try again pass
// after pass.
TEST_F(LiveWrapperE2E, NewerInstallThatCannotRunLeavesTheWrapperServing) {
    start_alice();
    const auto pid = *wrapper_pid();
    const fs::path version = root() / "cache" / "1.10.7";
    fs::create_directories(version / ".claude-plugin");
    test::spit(version / "quill", "#!/bin/sh\nexit 3\n");
    fs::permissions(version / "quill", fs::perms::owner_all);
    test::spit(version / ".claude-plugin" / "plugin.json", R"({"name":"vey","version":"1.10.7"})");
    test::spit(root() / "claude" / "plugins" / "installed_plugins.json",
               R"({"plugins":{"vey@tessel":[{"installPath":")" + version.string() + R"("}]}})");
    ASSERT_TRUE(eventually_logged("ended before it took over")) << log();

    // Bob's poll knows nothing of the broken install.
    auto bob_env = env();
    for (auto& [name, value] : bob_env)
        if (name == "CLAUDE_CONFIG_DIR") value = (root() / "bob-claude").string();
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, bob_env);
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    send_to_psyche("bob", "ping:7");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:7</EVENT>");
    EXPECT_EQ(wrapper_pid(), pid);
    EXPECT_TRUE(platform::is_process_alive(pid));
    const std::string text = log();
    const auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("ended before it took over"), 1u) << "one attempt, then a back-off";
    // A poll that began before the install may defer once; those of a wrapper that
    // stays on its version do not.
    EXPECT_LE(count("poll signaled HANDOFF_DEFER"), 1u);
}

TEST_F(LiveWrapperE2E, KillingSelfsSessionEndsTheWrapperThroughTheOrphanPath) {
    // The hold stands for Self's Claude session: `live start` runs below it, so
    // Self's perch records it as parent.
    std::string cmd = "cd '" + project_.string() + "' && exec '" + QUILL_BIN + "' live start alice --period 3";
    auto env_with_cwd = env();
    test::StreamProcess hold({"claude", "--standin-hold", "/bin/sh", "-c", cmd}, env_with_cwd);
    ASSERT_TRUE(test::eventually([&] { return wrapper_pid().has_value(); }, 20s));
    const auto pid = *wrapper_pid();
    started_.push_back(pid);
    ASSERT_TRUE(eventually_logged("poll iteration 2 starting"));
    hold.signal(SIGKILL);
    ASSERT_TRUE(hold.wait(10s));
    EXPECT_TRUE(eventually_logged("orphan confirmed, breaking inner-poll loop", 40s));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 20s));
    EXPECT_TRUE(logged("Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"));
    EXPECT_FALSE(fs::exists(roost::ready_file("alice-psyche")));
}

}  // namespace
}  // namespace quill
