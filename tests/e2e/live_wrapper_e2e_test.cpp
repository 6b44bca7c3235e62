// `live start` and the psyche wrapper through the real binary, with the stand-in
// `claude` first on PATH: start, a message answered through a REPLY marker, file
// drops, a version handoff, the orphan path and `live stop`. Every process a test
// causes is ended by pid and waited for.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/argv.h"
#include "common/state_dir.h"
#include "common/event_line.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/types.h"
#include "live/wrapper/pid_file.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "platform/run.h"
#include "support/build_version.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/spool_reads.h"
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
        end_what_runs_from(root() / "cache");
        for (const auto pid : started_) {
            // Only while the pid still runs the binary under test (kill_own_program
            // would ask about this test program instead).
            if (runs_quill(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
            test::eventually([&] { return !runs_quill(pid); }, 5s);
        }
        FreshHome::TearDown();
    }

    static bool runs_quill(std::uint32_t pid) {
        const auto args = platform::process_arguments(pid);
        return platform::is_process_alive(pid) && args && !args->empty() && (*args)[0] == QUILL_BIN;
    }
    // The command line of `pid` when it runs the binary under test for this test's
    // state directory (tests running beside this one use the same ids).
    std::optional<std::vector<std::string>> ours(std::uint32_t pid) const {
        const auto args = platform::process_arguments(pid);
        if (!args || args->empty() || (*args)[0] != QUILL_BIN) return std::nullopt;
        const std::string environ = test::slurp("/proc/" + std::to_string(pid) + "/environ");
        const std::string mine = std::string("VEY_HOME=") + (root() / "vey").string();
        if (environ.find(std::string(1, '\0') + mine + std::string(1, '\0')) == std::string::npos &&
            !environ.starts_with(mine + std::string(1, '\0')))
            return std::nullopt;
        return args;
    }
    // Ends, by pid, every process that runs a program of `folder` (a newer install a
    // test made), itself or through an interpreter, and waits until each has gone.
    static void end_what_runs_from(const fs::path& folder) {
        const auto runs_from = [&](std::uint32_t pid) {
            const auto args = platform::process_arguments(pid);
            if (!args || !platform::is_process_alive(pid)) return false;
            for (std::size_t i = 0; i < std::min<std::size_t>(2, args->size()); ++i)
                if ((*args)[i].starts_with(folder.string() + "/")) return true;
            return false;
        };
        const auto table = platform::snapshot_processes();
        if (!table) return;
        for (const auto& [pid, info] : *table) {
            if (!runs_from(pid)) continue;
            ::kill(static_cast<pid_t>(pid), SIGKILL);
            test::eventually([&] { return !runs_from(pid); }, 5s);
        }
    }
    // A newer version's folder, 1.10.7, for the test to put its program in.
    fs::path newer_version_folder() const {
        const fs::path version = root() / "cache" / "1.10.7";
        fs::create_directories(version / ".claude-plugin");
        test::spit(version / ".claude-plugin" / "plugin.json", R"({"name":"vey","version":"1.10.7"})");
        return version;
    }
    // The host's manifest names `version` as installed: wrappers find it newer.
    void install(const fs::path& version) const {
        test::spit(root() / "claude" / "plugins" / "installed_plugins.json",
                   R"({"plugins":{"vey@tessel":[{"installPath":")" + version.string() + R"("}]}})");
    }
    // The environment of a poll that knows nothing of a newer install.
    Env env_without_install() const {
        auto e = env();
        for (auto& [name, value] : e)
            if (name == "CLAUDE_CONFIG_DIR") value = (root() / "bob-claude").string();
        return e;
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
    std::optional<std::uint32_t> wrapper_pid() const { return wrapper::read_wrapper_pid(state(), "alice"); }
    std::string log() const { return test::slurp(state().psyches() / "alice.log"); }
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
    // Claude calls whose standard input holds `text`.
    std::vector<fs::path> calls_fed(const std::string& text) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(calls()))
            if (test::slurp(entry.path() / "stdin").find(text) != std::string::npos) found.push_back(entry.path());
        return found;
    }
    // `--resume` calls that fed the session a kept final commune holding `words`.
    std::size_t resumed_with_kept_commune(const std::string& words) const {
        std::size_t n = 0;
        for (const auto& call : calls_fed("FINAL COMMUNE (kept"))
            n += test::slurp(call / "args").starts_with("--resume\n") &&
                 test::slurp(call / "stdin").find(words) != std::string::npos;
        return n;
    }
    // The final session: the one `-p --resume` call.
    std::string final_session_input() const {
        for (const auto& entry : fs::directory_iterator(calls()))
            if (test::slurp(entry.path() / "args").starts_with("-p\n--resume\n")) return test::slurp(entry.path() / "stdin");
        return {};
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
        EXPECT_TRUE(fs::exists(state().ready_file("alice-psyche")));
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
    // Every process of this program running as the psyche wrapper of `id`.
    std::vector<std::uint32_t> wrappers_of(const std::string& id) const {
        std::vector<std::uint32_t> out;
        const auto table = platform::snapshot_processes();
        if (!table) return out;
        std::set<std::uint32_t> found;
        for (const auto& [pid, info] : *table) {
            // Not is_wrapper_of: this test program is not the program it asks about.
            const auto args = ours(pid);
            if (const auto wrapper = args ? cli::psyche_wrapper_of(*args) : std::nullopt; wrapper && wrapper->self_id == id)
                found.insert(pid);
        }
        // A wrapper's child between fork and exec still shows the wrapper's command line.
        for (const auto pid : found)
            if (!found.contains(table->at(pid).parent)) out.push_back(pid);
        return out;
    }
    // Runs `quill <args>` `n` times at once from the project folder; the exit code
    // and standard error of each.
    std::vector<std::pair<int, std::string>> at_once(const std::vector<std::vector<std::string>>& runs) const {
        const fs::path out = root() / ("at-once-" + std::to_string(++batches_));
        fs::create_directories(out);
        std::string script = "cd '" + project_.string() + "' || exit 9\n";
        for (std::size_t i = 0; i < runs.size(); ++i) {
            script += "( '" + std::string(QUILL_BIN) + "'";
            for (const auto& a : runs[i]) script += " '" + a + "'";
            script += " >/dev/null 2>'" + (out / std::to_string(i)).string() + ".err'; echo $? >'" +
                      (out / std::to_string(i)).string() + ".rc' ) &\n";
        }
        script += "wait\n";
        const auto ran = test::run({"/bin/sh", "-c", script}, {}, env());
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        std::vector<std::pair<int, std::string>> results;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const std::string rc = test::slurp(out / (std::to_string(i) + ".rc"));
            results.emplace_back(rc.empty() ? -1 : std::stoi(rc), test::slurp(out / (std::to_string(i) + ".err")));
        }
        return results;
    }
    void send_to_psyche(const std::string& from, const std::string& body) {
        ASSERT_EQ(q({"send", "alice-psyche", from}, body).exit_code, 0);
    }

    // A newer install whose executable runs `script` and dies at once: the wrapper
    // sees its successor never take over, keeps serving on its own version, and
    // does not try again pass after pass. How the successor ended plays no part:
    // it is started detached and judged by what it does.
    void check_a_newer_install_that_dies_leaves_the_wrapper_serving(const std::string& script) {
        start_alice();
        const auto pid = *wrapper_pid();
        const std::string newer = test::version_above_build();
        const fs::path version = root() / "cache" / newer;
        fs::create_directories(version / ".claude-plugin");
        test::spit(version / "quill", "#!/bin/sh\n" + script);
        fs::permissions(version / "quill", fs::perms::owner_all);
        test::spit(version / ".claude-plugin" / "plugin.json", R"({"name":"vey","version":")" + newer + R"("})");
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

    fs::path project_;
    std::vector<std::uint32_t> started_;
    mutable int batches_ = 0;
};

// Starts and revives of one agent at once: one wrapper runs in the end, whatever
// the order, and every start that lost says so.
TEST_F(LiveWrapperE2E, StartsAndRevivesAtOnceLeaveOneWrapper) {
    const std::vector<std::string> start{"live", "start", "alice", "--period", "3"};
    const std::vector<std::string> revive{"live", "revive", "alice", "--period", "3"};
    const auto first = at_once(std::vector<std::vector<std::string>>(8, start));
    for (const auto pid : wrappers_of("alice")) started_.push_back(pid);
    int won = 0;
    for (const auto& [rc, err] : first) {
        if (rc == 0) {
            ++won;
            continue;
        }
        EXPECT_EQ(rc, 1) << err;
        EXPECT_NE(err.find("already has a running psyche wrapper"), std::string::npos) << err;
    }
    EXPECT_EQ(won, 1);
    ASSERT_TRUE(wrapper_pid());
    EXPECT_EQ(wrappers_of("alice"), std::vector<std::uint32_t>{*wrapper_pid()});

    const auto second = at_once({start, revive, start, revive, start, revive});
    for (const auto pid : wrappers_of("alice")) started_.push_back(pid);
    for (std::size_t i = 0; i < second.size(); ++i) EXPECT_EQ(second[i].first, i % 2 ? 0 : 1) << second[i].second;
    ASSERT_TRUE(wrapper_pid());
    EXPECT_EQ(wrappers_of("alice"), std::vector<std::uint32_t>{*wrapper_pid()});
}

// A wrapper killed outright leaves its pid file and its ready psyche: the evidence
// the supervisor revives the agent by. `doctor --fix` leaves both and says what to do.
TEST_F(LiveWrapperE2E, DoctorFixLeavesACrashedWrapperToTheSupervisor) {
    start_alice();
    const auto pid = *wrapper_pid();
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    ASSERT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 10s));
    // Its inner poll may outlive it for a moment: end it too, as a crash would leave things.
    const auto table = platform::snapshot_processes();
    ASSERT_TRUE(table);
    std::vector<std::uint32_t> left;
    for (const auto& [child, info] : *table)
        if (const auto args = ours(child); args && std::ranges::count(*args, std::string("alice-psyche"))) {
            ::kill(static_cast<pid_t>(child), SIGKILL);
            left.push_back(child);
        }
    for (const auto child : left) ASSERT_TRUE(test::eventually([&] { return !ours(child); }, 10s));

    const auto fixed = q({"doctor", "--fix"});
    EXPECT_NE(fixed.out.find("live revive alice"), std::string::npos) << fixed.out;
    EXPECT_EQ(fixed.out.find(".psyche-wrapper-alice.pid (wrapper pid"), std::string::npos) << fixed.out;
    EXPECT_EQ(wrapper_pid(), pid);
    EXPECT_TRUE(fs::exists(state().ready_file("alice-psyche")));

    const auto revived = in_project({"live", "revive", "alice", "--period", "3"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    ASSERT_TRUE(wrapper_pid());
    started_.push_back(*wrapper_pid());
    const auto healthy = q({"doctor"});
    EXPECT_NE(healthy.out.find("ok   wrapper pid files: 1, every wrapper running"), std::string::npos) << healthy.out;
}

// `live stop` of an id that names nothing refuses; of a running Self poll started
// with its options first (as a handed-over poll is), it names and ends that poll.
TEST_F(LiveWrapperE2E, StopRefusesAGhostAndFindsEveryFormOfSelfsPoll) {
    const auto ghost = q({"live", "stop", "ghost"});
    EXPECT_EQ(ghost.exit_code, 1);
    EXPECT_EQ(ghost.out, "");
    EXPECT_EQ(ghost.err, "live stop: no live agent ghost\n");
    EXPECT_FALSE(fs::exists(state().perch("ghost")));

    test::StreamProcess self({QUILL_BIN, "poll", "--live", "--timeout", "500", "--", "alice", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }));
    const auto stopped = q({"live", "stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("poll " + std::to_string(self.pid())), std::string::npos) << stopped.out;
    EXPECT_TRUE(self.wait(10s).has_value());
}

// A link planted in the state directory is refused, never followed: not at a
// perch's `ready`, not at the log a start moves aside.
TEST_F(LiveWrapperE2E, StartWritesNothingThroughAPlantedLink) {
    const fs::path outside = root() / "outside";
    fs::create_directories(outside);
    fs::create_directories(state().perch("alice"));
    fs::create_symlink(outside / "made-by-start", state().ready_file("alice"));
    const auto refused = in_project({"live", "start", "alice", "--period", "3"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("ready"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(outside / "made-by-start"));
    EXPECT_FALSE(wrapper_pid());

    test::spit(outside / "precious.log", "not a log of ours\n");
    fs::create_symlink(outside / "precious.log", state().psyches() / "bea.log");
    const auto started = in_project({"live", "start", "bea", "--period", "3"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    if (const auto bea = wrapper::read_wrapper_pid(state(), "bea")) started_.push_back(*bea);
    EXPECT_EQ(test::slurp(outside / "precious.log"), "not a log of ours\n");
    EXPECT_FALSE(fs::exists(state().psyches().parent_path() / "logs" / "bea.prev.log"));
}

TEST_F(LiveWrapperE2E, StartAnswersThroughMarkersHandlesDropsAndStopsCleanly) {
    start_alice();
    // A second start refuses while the wrapper runs; period 0 is refused too.
    const auto again = in_project({"live", "start", "alice"});
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already has a running psyche wrapper"), std::string::npos);
    EXPECT_EQ(in_project({"live", "start", "carol", "--period", "0"}).exit_code, 1);
    EXPECT_EQ(q({"_psyche-wrapper", "../x", "3", "0", "n"}).exit_code, 1);
    EXPECT_FALSE(fs::exists(state().perch("carol-psyche")));
    const auto ids = nlohmann::json::parse(test::slurp(project_ / ".claude" / "LIVE_AGENT_IDS.json"));
    EXPECT_EQ(ids["version"], 2);
    EXPECT_EQ(ids["last_used"], "alice");
    ASSERT_EQ(ids["ids"].size(), 1u);
    EXPECT_TRUE(ids["ids"][0]["last_active"].get<std::string>().ends_with("Z"));
    const auto self = read_info_file(platform::system_disk(), state().info_file("alice"));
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
    EXPECT_FALSE(fs::exists(state().ready_file("alice-psyche")));
}

// A version update renames a newer build over the file a running wrapper was
// started from; the wrapper keeps running the old file, whose name the system now
// marks deleted. Each later inner poll must still start, from that path.
TEST_F(LiveWrapperE2E, AWrapperWhoseProgramFileWasReplacedGoesOnServing) {
    const fs::path install = root() / "cache" / "own";
    fs::create_directories(install);
    const fs::path exe = install / "quill";
    fs::copy_file(QUILL_BIN, exe);
    const auto started = test::run(
        {"/bin/sh", "-c", "cd '" + project_.string() + "' && exec '" + exe.string() + "' live start alice --period 3"}, {},
        env());
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto pid = wrapper_pid();
    ASSERT_TRUE(pid);
    ASSERT_TRUE(eventually_logged("poll iteration 1 starting"));
    fs::copy_file(QUILL_BIN, install / "quill.new");
    fs::rename(install / "quill.new", exe);

    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    for (const std::string n : {"1", "2", "3"}) {
        send_to_psyche("bob", "ping:" + n);
        EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:" + n + "</EVENT>") << log();
    }
    EXPECT_FALSE(logged("poll spawn FAILED")) << log();
    EXPECT_TRUE(platform::is_process_alive(*pid));
    EXPECT_EQ(q({"live", "stop", "alice"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(*pid); }, 10s));
}

// Without the host program every run of the psyche would fail where only the
// wrapper's log tells: `live start` refuses and leaves nothing behind.
TEST_F(LiveWrapperE2E, StartFailsWhenTheHostProgramIsNotOnTheSearchPath) {
    fs::create_directories(root() / "empty-bin");
    Env bare = env();
    for (auto& [name, value] : bare)
        if (name == "PATH") value = (root() / "empty-bin").string();
    std::string cmd = "cd '" + project_.string() + "' && exec '" + QUILL_BIN + "' live start erin";
    const auto r = test::run({"/bin/sh", "-c", cmd}, {}, bare);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("`claude` is not on the search path"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(wrapper::read_wrapper_pid(state(), "erin"));
    EXPECT_FALSE(fs::exists(state().perch("erin-psyche")));
    EXPECT_FALSE(fs::exists(project_ / ".claude" / "LIVE_AGENT_IDS.json"));
}

// A host found on the search path but unable to run (an install whose runtime is
// gone) would take and drop every message of the psyche: `live start` tries it
// with `--version` first and refuses in one line naming it and how it failed,
// starting nothing. A revive through such a host leaves the running wrapper be.
TEST_F(LiveWrapperE2E, StartRefusesAHostThatCannotRun) {
    struct Case {
        const char* name;    // the program put on the search path
        const char* script;  // its content
        const char* says;    // in the refusal, after the program's path
    };
    const Case cases[] = {
        {"claude", "#!/bin/sh\necho 'node: not found' >&2\nexit 9\n", " --version exited with 9: node: not found"},
        {"claude", "#!/bin/sh\nexit 3\n", " --version exited with 3"},
        {"claude", "#!/nonexistent/interpreter\n", " does not start: "},
        // Only the fallback host is there, and it cannot run either.
        {"ccs", "#!/bin/sh\nexit 4\n", " --version exited with 4"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path bin = root() / ("broken-bin-" + std::to_string(++n));
        fs::create_directories(bin);
        test::spit(bin / c.name, c.script);
        fs::permissions(bin / c.name, fs::perms::owner_all);
        Env broken = env();
        for (auto& [name, value] : broken)
            if (name == "PATH") value = bin.string() + ":/usr/bin:/bin";
        std::string cmd = "cd '" + project_.string() + "' && exec '" + QUILL_BIN + "' live start erin --period 3";
        const auto r = test::run({"/bin/sh", "-c", cmd}, {}, broken);
        SCOPED_TRACE(c.script);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        const std::string line =
            "live start: cannot start live agent erin: Claude Code's program " + (bin / c.name).string() + c.says;
        EXPECT_TRUE(r.err.starts_with(line)) << r.err;
        EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
        EXPECT_EQ(std::ranges::count(r.err, '\n'), 1) << r.err;
        EXPECT_FALSE(wrapper::read_wrapper_pid(state(), "erin"));
        EXPECT_FALSE(fs::exists(state().perch("erin-psyche")));
        EXPECT_FALSE(fs::exists(project_ / ".claude" / "LIVE_AGENT_IDS.json"));
    }

    start_alice();
    const auto pid = *wrapper_pid();
    Env broken = env();
    for (auto& [name, value] : broken)
        if (name == "PATH") value = (root() / "broken-bin-1").string() + ":/usr/bin:/bin";
    std::string cmd = "cd '" + project_.string() + "' && exec '" + QUILL_BIN + "' live revive alice --period 3";
    const auto revived = test::run({"/bin/sh", "-c", cmd}, {}, broken);
    EXPECT_EQ(revived.exit_code, 1);
    EXPECT_NE(revived.err.find("live revive: cannot start live agent alice: Claude Code's program "), std::string::npos)
        << revived.err;
    EXPECT_EQ(wrapper_pid(), pid);
    EXPECT_TRUE(platform::is_process_alive(pid));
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
    test::spit(state().psyches() / "alice.md", "ctx\n");
    const auto forked = in_project({"live", "fork", "alice", "dave", "--period", "3"});
    ASSERT_EQ(forked.exit_code, 0) << forked.err;
    const auto dave = wrapper::read_wrapper_pid(state(), "dave");
    ASSERT_TRUE(dave);
    started_.push_back(*dave);
    EXPECT_EQ(test::slurp(state().psyches() / "dave.md"), "ctx\n");
    EXPECT_EQ(q({"live", "stop", "--all"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(new_pid) && !platform::is_process_alive(*dave); }, 10s));
}

// A revive without --period keeps the period the agent runs with; one with
// --period takes that one.
TEST_F(LiveWrapperE2E, ReviveKeepsTheAgentsPeriodUnlessGivenOne) {
    start_alice();
    const auto period_of = [&](std::uint32_t pid) {
        const auto args = ours(pid);
        return args && args->size() > 3 ? (*args)[3] : std::string("?");
    };
    EXPECT_EQ(period_of(*wrapper_pid()), "3");
    const auto kept = in_project({"live", "revive", "alice"});
    ASSERT_EQ(kept.exit_code, 0) << kept.err;
    started_.push_back(*wrapper_pid());
    EXPECT_EQ(period_of(*wrapper_pid()), "3");
    const auto changed = in_project({"live", "revive", "alice", "--period", "5"});
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    started_.push_back(*wrapper_pid());
    EXPECT_EQ(period_of(*wrapper_pid()), "5");
    // At once again: the running wrapper's period, whatever its status file says yet.
    const auto again = in_project({"live", "revive", "alice"});
    ASSERT_EQ(again.exit_code, 0) << again.err;
    started_.push_back(*wrapper_pid());
    EXPECT_EQ(period_of(*wrapper_pid()), "5");
    EXPECT_EQ(q({"live", "stop", "alice"}).exit_code, 0);
}

// An agent id may begin with '-' (given after "--"): its wrapper, whose command
// line then carries "--" before the id, is the agent's wrapper to every command
// that looks for one. A second start refuses, a revive replaces it and keeps the
// period it runs with, `doctor` sees it running, and a stop ends it.
TEST_F(LiveWrapperE2E, AnAgentWhoseIdBeginsWithADashHasOneWrapperThatEveryCommandFinds) {
    const std::string id = "-x";
    const auto started = in_project({"live", "start", "--period", "3", "--", id});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto first = wrapper::read_wrapper_pid(state(), id);
    ASSERT_TRUE(first);
    started_.push_back(*first);
    ASSERT_EQ(wrappers_of(id), std::vector<std::uint32_t>{*first});
    // Once its session has started it writes the status file, then polls.
    const fs::path log_file = state().psyches() / (id + ".log");
    ASSERT_TRUE(test::eventually([&] { return test::slurp(log_file).find("poll iteration 1 starting") != std::string::npos; },
                                 30s));

    const auto again = in_project({"live", "start", "--period", "3", "--", id});
    for (const auto pid : wrappers_of(id)) started_.push_back(pid);
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.err.find("already has a running psyche wrapper (pid " + std::to_string(*first) + ")"),
              std::string::npos)
        << again.err;
    EXPECT_EQ(wrappers_of(id), std::vector<std::uint32_t>{*first});
    const auto doctor = q({"doctor"});
    EXPECT_NE(doctor.out.find("ok   wrapper pid files: 1, every wrapper running"), std::string::npos) << doctor.out;

    // Without its status file, the period a revive keeps is the running wrapper's.
    ASSERT_TRUE(fs::remove(state().status_file(id)));
    const auto revived = in_project({"live", "revive", "--", id});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    const auto second = wrapper::read_wrapper_pid(state(), id);
    ASSERT_TRUE(second);
    for (const auto pid : wrappers_of(id)) started_.push_back(pid);
    EXPECT_NE(*second, *first);
    EXPECT_FALSE(platform::is_process_alive(*first)) << "the revive ends the wrapper it replaces";
    EXPECT_EQ(wrappers_of(id), std::vector<std::uint32_t>{*second});
    const auto args = ours(*second);
    const auto running = args ? cli::psyche_wrapper_of(*args) : std::nullopt;
    ASSERT_TRUE(running);
    EXPECT_EQ(running->period, 3u);

    const auto stopped = q({"live", "stop", "--", id});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("Stopped -x: psyche wrapper " + std::to_string(*second)), std::string::npos)
        << stopped.out;
    EXPECT_FALSE(platform::is_process_alive(*second));
    EXPECT_TRUE(wrappers_of(id).empty());
}

TEST_F(LiveWrapperE2E, NewerInstalledVersionTakesOverWithoutANewSession) {
    start_alice();
    const auto old_pid = *wrapper_pid();
    const std::string newer = test::version_above_build();
    const fs::path version = root() / "cache" / newer;
    fs::create_directories(version / ".claude-plugin");
    fs::copy_file(QUILL_BIN, version / "quill");
    test::spit(version / ".claude-plugin" / "plugin.json", R"({"name":"vey","version":")" + newer + R"("})");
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

// A newer install whose executable fails at once, with an exit code or a crash of
// its own (SIGSEGV, SIGABRT): the wrapper serves on.
TEST_F(LiveWrapperE2E, NewerInstallThatCannotRunLeavesTheWrapperServing) {
    check_a_newer_install_that_dies_leaves_the_wrapper_serving("exit 3\n");
}

TEST_F(LiveWrapperE2E, NewerInstallThatCrashesLeavesTheWrapperServing) {
    check_a_newer_install_that_dies_leaves_the_wrapper_serving("ulimit -c 0\nkill -SEGV $$\n");
}

TEST_F(LiveWrapperE2E, NewerInstallThatAbortsLeavesTheWrapperServing) {
    check_a_newer_install_that_dies_leaves_the_wrapper_serving("ulimit -c 0\nkill -ABRT $$\n");
}

// A successor from an install that does not name itself in the pid file (here a
// folder holds the file's name, so it cannot) still serves: it takes the saved
// state and polls. The old wrapper leaves at once and never ends it, however long
// its first turn goes on, and the reply arrives.
TEST_F(LiveWrapperE2E, ASuccessorThatDoesNotNameItselfServesALongTurnAndIsNeverEnded) {
    start_alice();
    const auto old_pid = *wrapper_pid();
    const fs::path pid_file = wrapper::psyche_wrapper_pid_file(state(), "alice");
    fs::remove(pid_file);
    fs::create_directories(pid_file / "in-the-way");
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env_without_install());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));

    const fs::path version = newer_version_folder();
    fs::copy_file(QUILL_BIN, version / "quill");
    install(version);
    std::optional<std::uint32_t> successor;
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto is_successor = [&](std::uint32_t pid) {
                const auto args = platform::process_arguments(pid);
                return args && args->size() >= 3 && (*args)[0] == (version / "quill").string() &&
                       (*args)[1] == "_psyche-wrapper" && (*args)[2] == "alice";
            };
            const auto table = platform::snapshot_processes();
            // Not its child between fork and exec, which shows the same command line.
            for (const auto& [pid, info] : table ? *table : platform::ProcessTable{})
                if (is_successor(pid) && !is_successor(info.parent)) successor = pid;
            return successor.has_value();
        },
        30s));
    // Its inner poll listens for the psyche.
    ASSERT_TRUE(test::eventually(
        [&] {
            const auto poll = lookup_pid(state(), "alice-psyche");
            const auto table = platform::snapshot_processes();
            return poll && table && table->contains(*poll) && table->at(*poll).parent == *successor;
        },
        30s));

    test::spit(calls() / "resume-hold", "ping:9");
    send_to_psyche("bob", "ping:9");
    ASSERT_TRUE(test::eventually([&] { return calls_fed("ping:9").size() == 1; }, 30s));
    // The successor's turn goes on until the old wrapper has left.
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(old_pid); }, 45s)) << log();
    fs::remove(calls() / "resume-hold");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:9</EVENT>");
    EXPECT_TRUE(platform::is_process_alive(*successor));
    const std::string s = std::to_string(*successor);
    EXPECT_TRUE(logged("HANDOFF wrapper: successor pid=" + s + " took over (it took the saved state)")) << log();
    EXPECT_TRUE(logged("HANDOFF wrapper: new pid=" + s + ", exiting"));
    EXPECT_FALSE(logged("ending it"));
    EXPECT_EQ(calls_fed("ping:9").size(), 1u);

    // The pid file names the successor again, and a stop ends it.
    fs::remove_all(pid_file);
    ASSERT_TRUE(wrapper::write_wrapper_pid(state(), "alice", *successor));
    EXPECT_EQ(q({"live", "stop", "alice"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(*successor); }, 10s));
}

// A successor that hangs before it becomes a wrapper (here a script that stops
// itself; no copy of this program) shows no sign of taking over: once the limit
// has passed it is ended for real, and the old wrapper serves on.
TEST_F(LiveWrapperE2E, AHungSuccessorIsEndedForRealAndTheWrapperServesOn) {
    start_alice();
    const auto pid = *wrapper_pid();
    const fs::path version = newer_version_folder();
    test::spit(version / "quill", "#!/bin/sh\nkill -STOP $$\nexec '" + std::string(QUILL_BIN) + "' \"$@\"\n");
    fs::permissions(version / "quill", fs::perms::owner_all);
    install(version);
    ASSERT_TRUE(eventually_logged("did not take over within 30s; ending it", 60s)) << log();
    const std::string text = log();
    const auto at = text.find("HANDOFF wrapper: successor pid=");
    ASSERT_NE(at, std::string::npos);
    const auto successor = static_cast<std::uint32_t>(std::stoul(text.substr(at + 31)));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(successor); }, 15s));
    EXPECT_TRUE(eventually_logged("HANDOFF wrapper: successor pid=" + std::to_string(successor) + " ended\n", 15s))
        << log();

    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env_without_install());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    send_to_psyche("bob", "ping:7");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:7</EVENT>");
    EXPECT_EQ(wrapper_pid(), pid);
    EXPECT_TRUE(platform::is_process_alive(pid));
    // From the check before a poll, or after a poll that deferred to the wrapper.
    EXPECT_TRUE(logged("successor did not take over, continuing as self")) << log();
    EXPECT_FALSE(logged("spawn failed"));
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
    // The orphan run is waited for within a limit, and the log says so.
    EXPECT_TRUE(logged("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (limit 600s)"));
    EXPECT_FALSE(fs::exists(state().ready_file("alice-psyche")));
}

// The wrapper is killed outright: its inner poll must not go on taking messages
// nobody will read. A message sent at once waits for the revived psyche and
// reaches it exactly once.
TEST_F(LiveWrapperE2E, AMessageSentAfterTheWrapperIsKilledReachesTheRevivedPsycheOnce) {
    start_alice();
    const auto old_pid = *wrapper_pid();
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    ASSERT_TRUE(test::eventually([] { return test::registered("alice-psyche"); }));
    const auto inner = lookup_pid(state(), "alice-psyche");
    ASSERT_TRUE(inner);
    started_.push_back(*inner);
    ASSERT_EQ(::kill(static_cast<pid_t>(old_pid), SIGKILL), 0);
    ASSERT_TRUE(test::eventually([&] { return !platform::is_process_alive(old_pid); }, 10s));
    send_to_psyche("bob", "ping:77");
    // The inner poll ends with its wrapper.
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(*inner); }, 10s));

    const auto revived = in_project({"live", "revive", "alice", "--period", "3"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    const auto new_pid = *wrapper_pid();
    started_.push_back(new_pid);
    EXPECT_NE(new_pid, old_pid);
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:77</EVENT>");
    // Nothing more of it: the next line answers a later message.
    send_to_psyche("bob", "ping:78");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:78</EVENT>");
    EXPECT_EQ(calls_fed("ping:77").size(), 1u);
}

// A stop or a revive while the psyche's session answers a message loses nothing
// and doubles nothing: the wrapper, asked to end, ends the run and puts the message
// back in the psyche's spool, once, ahead of what waits, without counting it as the
// host's failure; the next psyche answers it, once.
TEST_F(LiveWrapperE2E, AStopOrReviveInTheMiddleOfATurnKeepsTheMessageForTheNextPsyche) {
    start_alice();
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    // Holds the turn that answers `ping`, and gives the held run's pid once it runs.
    const auto hold_turn = [&](const std::string& ping) -> std::optional<std::uint32_t> {
        test::spit(calls() / "resume-hold", ping);
        send_to_psyche("bob", ping);
        if (!test::eventually([&] { return calls_fed(ping).size() == 1; }, 30s)) return std::nullopt;
        const fs::path pid_file = calls_fed(ping).front() / "pid";
        if (!test::eventually([&] { return !test::slurp(pid_file).empty(); }, 30s)) return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(test::slurp(pid_file)));
    };
    // A held run still there (it outlived its wrapper) is ended by pid.
    const auto gone = [&](std::uint32_t run) {
        const bool ended = test::eventually([&] { return !platform::is_process_alive(run); }, 30s);
        const auto args = platform::process_arguments(run);
        if (!ended && args && args->size() >= 2 && (*args)[1].ends_with("/standin/claude"))
            ::kill(static_cast<pid_t>(run), SIGKILL);
        return ended;
    };
    const auto waiting = [&](const std::string& body) {
        std::vector<std::string> from;
        for (const auto& row : peek_all(state(), "alice-psyche").value_or(std::vector<SpoolRow>{}))
            if (row.body == body) from.push_back(row.from_id);
        return from;
    };

    const auto first_pid = *wrapper_pid();
    const auto first_run = hold_turn("ping:31");
    ASSERT_TRUE(first_run) << log();
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "carol", "carol-waits"));
    const auto stopped = q({"live", "stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(platform::is_process_alive(first_pid));
    EXPECT_TRUE(gone(*first_run)) << "the run the wrapper was waiting on is ended with it";
    EXPECT_EQ(waiting("ping:31"), std::vector<std::string>{"bob"}) << log();
    EXPECT_TRUE(logged("asked to end while its session answered it (the run was ended): the message (7 bytes) put back "
                       "ahead of the waiting messages"))
        << log();
    EXPECT_TRUE(logged("wrapper cleaned up")) << "it ended the way it ends normally";
    EXPECT_FALSE(logged("(failure 1/3)")) << "no failure of the host";

    fs::remove(calls() / "resume-hold");
    const auto revived = in_project({"live", "revive", "alice", "--period", "3"});
    ASSERT_EQ(revived.exit_code, 0) << revived.err;
    started_.push_back(*wrapper_pid());
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:31</EVENT>");
    EXPECT_EQ(calls_fed("ping:31").size(), 2u) << "the ended run and the answered one";
    // Put back ahead of the message that waited: the new session gets it first.
    const auto call_number = [](const fs::path& call) { return std::stoi(call.filename().string().substr(5)); };
    ASSERT_TRUE(test::eventually([&] { return calls_fed("carol-waits").size() == 1; }, 30s));
    int answered = 0;
    for (const auto& call : calls_fed("ping:31")) answered = std::max(answered, call_number(call));
    EXPECT_LT(answered, call_number(calls_fed("carol-waits").front()));

    // A revive in the middle of a turn: its wrapper is asked to end the same way.
    const auto second_pid = *wrapper_pid();
    const auto second_run = hold_turn("ping:33");
    ASSERT_TRUE(second_run) << log();
    const auto revived_again = in_project({"live", "revive", "alice", "--period", "3"});
    ASSERT_EQ(revived_again.exit_code, 0) << revived_again.err;
    started_.push_back(*wrapper_pid());
    EXPECT_FALSE(platform::is_process_alive(second_pid));
    EXPECT_TRUE(gone(*second_run));
    fs::remove(calls() / "resume-hold");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:33</EVENT>");
    // Nothing more of either: the next line answers a later message.
    send_to_psyche("bob", "ping:34");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:34</EVENT>");
    EXPECT_EQ(calls_fed("ping:31").size(), 2u);
    EXPECT_EQ(calls_fed("ping:33").size(), 2u);
    const std::string earlier = test::slurp(state().moved_log_file("alice"));
    EXPECT_NE(earlier.find("asked to end while its session answered it (the run was ended)"), std::string::npos)
        << earlier;
}

// What the wrapper runs below itself was listed before it was asked to end; once
// it has ended, only what is still one of the agent's own is ended with it. A
// process of this program that is none of the agent's (here another perch's poll,
// which the host's run started in a session of its own) is left running.
TEST_F(LiveWrapperE2E, AStopEndsOnlyTheAgentsOwnProcessesBelowTheWrapper) {
    start_alice();
    const auto pid = *wrapper_pid();
    test::spit(calls() / "resume-spawn", "exec '" + std::string(QUILL_BIN) + "' poll carol listen");
    test::spit(calls() / "resume-hold", "ping:41");
    send_to_psyche("bob", "ping:41");
    ASSERT_TRUE(test::eventually([] { return test::registered("carol"); }, 30s)) << log();
    const auto carol = lookup_pid(state(), "carol");
    ASSERT_TRUE(carol);
    started_.push_back(*carol);
    // Below the wrapper: the held run, the wrapper's child, started it.
    const auto table = platform::snapshot_processes();
    ASSERT_TRUE(table && table->contains(*carol));
    const auto run = table->at(*carol).parent;
    ASSERT_TRUE(table->contains(run));
    ASSERT_EQ(table->at(run).parent, pid);

    const auto stopped = q({"live", "stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(platform::is_process_alive(pid));
    EXPECT_TRUE(platform::is_process_alive(*carol)) << "a process none of alice's was ended";
    EXPECT_TRUE(test::registered("carol"));
    EXPECT_EQ(peek_all(state(), "alice-psyche").value_or(std::vector<SpoolRow>{}).size(), 1u)
        << "the message in hand went back";

    fs::remove(calls() / "resume-spawn");
    fs::remove(calls() / "resume-hold");
    EXPECT_EQ(q({"stop", "carol"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(*carol); }, 10s));
}

// An inner poll stopped while it prints a line longer than a pipe holds, to a
// wrapper that is behind in reading (here stopped), leaves a piece of the line in
// the pipe. The poll keeps the message; the wrapper takes the piece for no message,
// and the psyche answers the message once, when the next poll prints it whole.
TEST_F(LiveWrapperE2E, APieceOfALineFromAStoppedInnerPollIsNoMessage) {
    const auto started = in_project({"live", "start", "alice", "--period", "3600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(wrapper_pid());
    const auto pid = *wrapper_pid();
    started_.push_back(pid);
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    std::optional<std::uint32_t> inner;
    ASSERT_TRUE(test::eventually(
        [&] {
            inner = lookup_pid(state(), "alice-psyche");
            const auto table = platform::snapshot_processes();
            return inner && table && table->contains(*inner) && table->at(*inner).parent == pid;
        },
        30s));
    started_.push_back(*inner);

    // The wrapper stops reading; whatever happens, it goes on afterwards.
    struct GoOn {
        std::uint32_t pid;
        ~GoOn() { ::kill(static_cast<pid_t>(pid), SIGCONT); }
    } go_on{pid};
    const auto stopped = [&] {
        const std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
    };
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGSTOP), 0);
    ASSERT_TRUE(test::eventually(stopped, 10s));
    const std::string body = "ping:55 " + std::string(256 * 1024, 'x');
    send_to_psyche("bob", body);
    // Taken by the poll, which prints it into a pipe nobody empties.
    ASSERT_TRUE(test::eventually([&] { return pending_count_non_deferred(state(), "alice-psyche").value_or(-1) == 0; }));
    // Asked to end as a stop asks, again and again: its print is cut short.
    ASSERT_TRUE(test::eventually(
        [&] {
            if (!platform::is_process_alive(*inner)) return true;
            ::kill(static_cast<pid_t>(*inner), SIGTERM);
            return test::eventually([&] { return !platform::is_process_alive(*inner); }, 200ms);
        },
        20s));
    EXPECT_EQ(pending_count_non_deferred(state(), "alice-psyche").value_or(-1), 1) << "the poll kept the message";
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGCONT), 0);

    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:55</EVENT>") << log();
    send_to_psyche("bob", "ping:56");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:56</EVENT>") << log();
    EXPECT_TRUE(logged("bytes without a line feed (a line cut short as the poll was stopped): dropped, not a message"))
        << log();
    const auto fed = calls_fed("ping:55");
    ASSERT_EQ(fed.size(), 1u);
    EXPECT_NE(test::slurp(fed.front() / "stdin").find(body + "</EVENT>"), std::string::npos) << "fed whole";
    EXPECT_EQ(pending_count_non_deferred(state(), "alice-psyche").value_or(-1), 0);
}

// A final commune of several lines reaches the psyche escaped into one msg line;
// the wrapper still runs the final session with it, as written, and ends.
TEST_F(LiveWrapperE2E, ASignoffWithAMultiLineFinalCommuneRunsTheFinalSession) {
    start_alice();
    const auto pid = *wrapper_pid();
    const auto signed_off = q({"live", "signoff", "alice", "true", "-m", "first line\nsecond line"});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    ASSERT_TRUE(eventually_logged("wrapper exiting", 40s)) << log();
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 20s));
    EXPECT_EQ(calls_with({"-p", "--resume"}), 1u);
    EXPECT_NE(final_session_input().find("FINAL COMMUNE:<br>first line\nsecond line</EVENT>"), std::string::npos)
        << final_session_input();
    EXPECT_FALSE(logged("init_signoff mentioned but not a signoff"));
    EXPECT_FALSE(logged("orphan confirmed"));
}

// An echo brief holding a carriage return is still an echo_commune event to the
// psyche's session, not a plain message quoting one.
TEST_F(LiveWrapperE2E, AnEchoBriefWithACarriageReturnKeepsItsKind) {
    start_alice();
    send_to_psyche("alice", "<EVENT type=\"echo_commune\" from=\"alice\" timestamp=\"t\" note=\"n\">brief\r"
                            "ping:5</EVENT>");
    ASSERT_TRUE(test::eventually([&] { return calls_fed("ping:5").size() == 1; }, 30s));
    const std::string fed = test::slurp(calls_fed("ping:5").front() / "stdin");
    EXPECT_NE(fed.find("[INBOUND]\n<EVENT type=\"echo_commune\" from=\"alice\" timestamp=\"t\" note=\"n\">brief\r"
                       "ping:5</EVENT>\n"),
              std::string::npos)
        << fed;
}

// Self signs off while the wrapper is inside a Claude run: the signoff waits in
// the psyche's spool, and it wins over the orphan exit that Self's stopped perch
// would otherwise cause.
TEST_F(LiveWrapperE2E, ASignoffArrivingWhileThePsycheIsBusyStillRunsTheFinalSession) {
    start_alice();
    const auto pid = *wrapper_pid();
    test::spit(calls() / "resume-delay", "3");
    send_to_psyche("bob", "ping:9");
    ASSERT_TRUE(test::eventually([&] { return calls_fed("ping:9").size() == 1; }, 30s));
    const auto signed_off = q({"live", "signoff", "alice", "true"});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    fs::remove(calls() / "resume-delay");
    ASSERT_TRUE(eventually_logged("wrapper exiting", 40s)) << log();
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 20s));
    EXPECT_EQ(calls_with({"-p", "--resume"}), 1u);
    EXPECT_NE(final_session_input().find("Signoff initiated by Self"), std::string::npos);
    EXPECT_FALSE(logged("orphan confirmed"));
    EXPECT_EQ(pending_count_non_deferred(state(), "alice-psyche").value_or(-1), 0);
}

// A host that starts but fails without an answer (a `claude` whose interpreter is
// gone exits 127 and prints nothing) costs no message: it goes back to the
// psyche's spool and is answered once the host works again, once. A message the
// host keeps failing on is set aside after three runs, and Self is told once.
TEST_F(LiveWrapperE2E, AMessageTheHostFailsOnWaitsForItOrIsSetAsideAndSelfTold) {
    start_alice();
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    const auto break_host = [&] {
        test::spit(calls() / "resume-exit", "127");
        test::spit(calls() / "resume-empty", "1");
    };
    break_host();
    send_to_psyche("bob", "ping:61");
    ASSERT_TRUE(eventually_logged("(failure 1/3), next poll in 5s")) << log();
    fs::remove(calls() / "resume-exit");
    fs::remove(calls() / "resume-empty");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:61</EVENT>");
    EXPECT_EQ(calls_fed("ping:61").size(), 2u) << "one failed run, one answered";

    break_host();
    send_to_psyche("bob", "ping:62");
    ASSERT_TRUE(eventually_logged("set aside as row", 60s)) << log();
    EXPECT_EQ(calls_fed("ping:62").size(), 3u);
    std::vector<std::string> told;
    ASSERT_TRUE(test::eventually(
        [&] {
            told.clear();
            for (const auto& row : peek_all(state(), "alice").value_or(std::vector<SpoolRow>{}))
                if (row.from_id == "alice-psyche" && row.body.starts_with("PSYCHE MESSAGE SET ASIDE")) told.push_back(row.body);
            return !told.empty();
        },
        10s));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("from bob, 7 bytes"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find("exit 127 with no output"), std::string::npos) << told[0];
    EXPECT_NE(told[0].find((state().perch("alice-psyche") / "spool.db").string() + " as row "), std::string::npos)
        << told[0];
    EXPECT_EQ(pending_count_non_deferred(state(), "alice-psyche").value_or(-1), 0) << "not waiting to be tried again";
    EXPECT_FALSE(logged("ping:62"));
}

// A psyche whose first session did not start (the host failed that run) is not
// given a message in a session that does not exist: the session is started again
// first, and the message is answered, once.
TEST_F(LiveWrapperE2E, APsycheWhoseFirstSessionDidNotStartAnswersOnceItStarts) {
    test::spit(calls() / "init-exit", "1");
    const auto started = in_project({"live", "start", "alice", "--period", "3600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(wrapper_pid());
    started_.push_back(*wrapper_pid());
    ASSERT_TRUE(eventually_logged("did NOT start (exit 1 with no output)")) << log();
    fs::remove(calls() / "init-exit");
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"}, env());
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    send_to_psyche("bob", "ping:71");
    EXPECT_EQ(bob.next_line(30s), "<EVENT type=\"msg\" from=\"alice-psyche\">pong:71</EVENT>") << log();
    EXPECT_EQ(calls_fed("ping:71").size(), 1u);
    EXPECT_EQ(calls_with({"-p", "--session-id"}), 2u);
    EXPECT_FALSE(logged("(failure 1/3)"));
}

// A signoff whose final session fails keeps its final commune: the psyche's next
// session reads it, and Self is told where it was kept.
TEST_F(LiveWrapperE2E, AFinalCommuneWhoseFinalSessionFailedReachesTheNextPsyche) {
    start_alice();
    const auto pid = *wrapper_pid();
    test::spit(calls() / "final-exit", "127");
    const auto signed_off = q({"live", "signoff", "alice", "true", "-m", "last words\nnotify:kept41"});
    ASSERT_EQ(signed_off.exit_code, 0) << signed_off.err;
    ASSERT_TRUE(eventually_logged("kept as row", 40s)) << log();
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 20s));
    std::size_t told = 0;
    for (const auto& row : peek_all(state(), "alice").value_or(std::vector<SpoolRow>{}))
        told += row.from_id == "alice-psyche" && row.body.starts_with("PSYCHE FINAL SESSION DID NOT RUN");
    EXPECT_EQ(told, 1u);

    fs::remove(calls() / "final-exit");
    const auto started = in_project({"live", "start", "alice", "--period", "3"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(wrapper_pid());
    started_.push_back(*wrapper_pid());
    // The new session is fed the commune as written (its line break printed as a
    // mark, as in any message), and answers it.
    const auto resumed_with_it = [&] { return resumed_with_kept_commune("last words<br>notify:kept41"); };
    ASSERT_TRUE(test::eventually([&] { return resumed_with_it() == 1; }, 30s)) << log();
    EXPECT_TRUE(eventually_logged("[MARKER] NOTIFY to alice"));
    EXPECT_EQ(resumed_with_it(), 1u);
}

// A signoff after `live stop` has no psyche to tell: it says so and exits 1, and
// its final commune waits in the psyche's spool. The next start's session reads
// it as a commune and answers it; nothing signs that psyche off.
TEST_F(LiveWrapperE2E, AFinalCommuneSignedOffAfterLiveStopReachesTheNextPsyche) {
    start_alice();
    const auto pid = *wrapper_pid();
    ASSERT_EQ(q({"live", "stop", "alice"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 20s));
    const auto signed_off = q({"live", "signoff", "alice", "-m", "last words\nnotify:kept43"});
    EXPECT_EQ(signed_off.exit_code, 1);
    EXPECT_EQ(signed_off.out, "{\"self_id\":\"alice\",\"stopped\":true,\"has_psyche\":true}\n");
    EXPECT_TRUE(signed_off.err.starts_with("quill: alice is signed off, but alice-psyche was not told: its perch is "
                                           "not ready"))
        << signed_off.err;
    EXPECT_NE(signed_off.err.find("is kept in " + (state().perch("alice-psyche") / "spool.db").string()),
              std::string::npos)
        << signed_off.err;

    const auto started = in_project({"live", "start", "alice", "--period", "3"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(wrapper_pid());
    started_.push_back(*wrapper_pid());
    const auto resumed_with_it = [&] { return resumed_with_kept_commune("last words<br>notify:kept43"); };
    ASSERT_TRUE(test::eventually([&] { return resumed_with_it() == 1; }, 30s)) << log();
    EXPECT_TRUE(eventually_logged("[MARKER] NOTIFY to alice"));
    EXPECT_EQ(resumed_with_it(), 1u);
    EXPECT_EQ(final_session_input(), "") << "the kept commune signed the psyche off";
    EXPECT_TRUE(platform::is_process_alive(*wrapper_pid()));
}

}  // namespace
}  // namespace quill
