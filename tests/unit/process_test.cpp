#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/process_args.h"
#include "platform/run.h"
#include "support/fork_child.h"
#include "support/temp_home.h"

namespace quill::platform {
namespace {

using test::eventually;

// Each of the spawner's ways to start a child, through run_process: captured
// output, inherited standard streams in the caller's group, detached starts.
RunResult sh(const std::string& script, const EnvList& env = {}) {
    RunOptions o;
    o.args = {"-c", script};
    o.env = env;
    auto r = run_process("/bin/sh", o);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : RunResult{};
}

TEST(SpawnCapture, CapturesBothStreamsWholeWhenLarge) {
    // 4 MiB on each stream at once: a helper that read one pipe after the other would deadlock.
    const auto out = sh("head -c 4194304 /dev/zero | tr '\\0' a; head -c 4194304 /dev/zero | tr '\\0' b >&2; "
                        "head -c 1000 /dev/zero | tr '\\0' c");
    EXPECT_EQ(out.stdout_bytes.size(), 4194304u + 1000u);
    EXPECT_EQ(out.stderr_bytes.size(), 4194304u);
    EXPECT_EQ(out.stdout_bytes.find_first_not_of('a'), 4194304u);
    EXPECT_EQ(out.exit_code, 0);
}

TEST(SpawnCapture, ExitCodesAndSignals) {
    EXPECT_EQ(sh("exit 3").exit_code, 3);
    EXPECT_EQ(sh("kill -9 $$").exit_code, 128 + 9);
    EXPECT_EQ(sh("exit 0").exit_code, 0);
}

TEST(SpawnCapture, ArgumentsArriveExactly) {
    const std::vector<std::string> args = {"", "a b", "q\"uote", "back\\slash\\", "-x", "line\nbreak"};
    RunOptions o;
    o.args = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
    o.args.insert(o.args.end(), args.begin(), args.end());
    auto r = run_process("/bin/sh", o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "[][a b][q\"uote][back\\slash\\][-x][line\nbreak]");
}

TEST(SpawnCapture, EnvironmentInheritedOrReplaced) {
    setenv("QUILL_PROCESS_TEST_VAR", "inherited", 1);
    EXPECT_EQ(sh("printf %s \"$QUILL_PROCESS_TEST_VAR\"").stdout_bytes, "inherited");
    const auto only = sh("printf '%s|%s' \"$QUILL_UNDER_WRAPPER\" \"$QUILL_PROCESS_TEST_VAR\"",
                         {{"QUILL_UNDER_WRAPPER", "1"}});
    EXPECT_EQ(only.stdout_bytes, "1|");
    unsetenv("QUILL_PROCESS_TEST_VAR");
}

TEST(SpawnCapture, NoStdinAndNoInheritedDescriptors) {
    // A descriptor the caller opened without close-on-exec must not reach the child.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto out = sh("cat; ls /proc/self/fd | sort -n | tr '\\n' ' '");
    ::close(fd);
    EXPECT_EQ(out.stdout_bytes, "0 1 2 3 ");  // 3 is ls's own directory handle
}

// A child has a group of its own unless it is to stay in the caller's (the
// version handoff's poll, which takes the caller's place).
TEST(SpawnGroup, OwnGroupOrTheCallersAsAsked) {
    for (const bool own : {true, false}) {
        RunOptions o;
        o.args = {"-c", "read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo \"$pid $pgrp\""};
        o.own_group = own;
        auto r = run_process("/bin/sh", o);
        ASSERT_TRUE(r) << r.error();
        std::istringstream in(r->stdout_bytes);
        long pid = 0, group = 0;
        in >> pid >> group;
        EXPECT_EQ(static_cast<std::uint32_t>(pid), r->pid) << own;
        if (own) EXPECT_EQ(group, pid);
        else EXPECT_EQ(group, static_cast<long>(::getpgrp()));
    }
}

TEST(SpawnDetached, ReturnsThePidOfTheRunningProgramWhichIsNotOurChild) {
    const auto dir = test::make_temp_dir();
    const auto marker = dir / "pid";
    RunOptions o;
    o.args = {"-c", "echo $$ > " + marker.string() + ".tmp && mv " + marker.string() + ".tmp " + marker.string() +
                        "; exec sleep 30"};
    o.stdout_to = OutputTo::Capture;  // a detached child's streams are on the null device whatever is asked
    o.detached = true;
    const auto started = std::chrono::steady_clock::now();
    auto r = run_process("/bin/sh", o);
    ASSERT_TRUE(r) << r.error();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "waited for the child";
    const std::uint32_t pid = r->pid;
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    std::ifstream in(marker);
    std::uint32_t written = 0;
    in >> written;
    EXPECT_EQ(written, pid);
    EXPECT_TRUE(is_process_alive(pid));
    // Not our child: there is nothing of ours to reap.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(pid), nullptr, WNOHANG), -1);
    kill_pid(pid);
    EXPECT_TRUE(eventually([&] { return !is_process_alive(pid); }));
}

TEST(SpawnDetached, MissingProgramIsAnError) {
    RunOptions o;
    o.detached = true;
    const auto r = run_process("/nonexistent/program", o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "exec failed: No such file or directory");
}

TEST(SpawnInherit, ReturnsExitCodeAndAppliesOverrides) {
    RunOptions o;
    o.args = {"-c", "test \"$QUILL_HANDOFF_CHILD\" = yes && exit 7"};
    o.env = environment_with({{"QUILL_HANDOFF_CHILD", "yes"}});
    o.stdin_from = StdinFrom::Inherit;
    o.stdout_to = OutputTo::Inherit;
    o.stderr_to = OutputTo::Inherit;
    o.own_group = false;
    auto r = run_process("/bin/sh", o);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 7);
}

TEST(Liveness, GuardsAndStates) {
    EXPECT_FALSE(is_process_alive(0));
    EXPECT_FALSE(is_process_alive(4294967295u));
    EXPECT_TRUE(is_process_alive(current_pid()));
    EXPECT_TRUE(is_process_alive(1));  // alive though not ours to signal
    const pid_t child = test::fork_child([] { return 0; });
    // An exited child that has not been reaped is a zombie: dead.
    EXPECT_TRUE(eventually([&] { return !is_process_alive(static_cast<std::uint32_t>(child)); }));
    ::waitpid(child, nullptr, 0);
    EXPECT_FALSE(is_process_alive(static_cast<std::uint32_t>(child)));
    kill_pid(current_pid());  // never the calling process
    kill_pid(0);
    SUCCEED();
}

// Asked about a process that ends and is reaped while its command line is read,
// the reader says nothing is there: it never throws at the wrapper that asked
// whether its successor still runs. Many children, each read over and over until
// it has been reaped, meet that moment many times.
TEST(ProcessArguments, AProcessReapedWhileItsLineIsReadReadsAsGone) {
    for (int i = 0; i < 60; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) ::_exit(0);
        std::atomic<bool> reaped{false};
        std::thread reaper([&] {
            ::waitpid(child, nullptr, 0);
            reaped = true;
        });
        while (!reaped) {
            std::optional<std::vector<std::string>> args;
            EXPECT_NO_THROW(args = process_arguments(static_cast<std::uint32_t>(child)));
        }
        reaper.join();
        EXPECT_FALSE(process_arguments(static_cast<std::uint32_t>(child)));
    }
}

TEST(ParentWalk, FindsNearestClaudeAncestor) {
    const ProcessTable table = {
        {10, {1, "init", ""}},      {20, {10, "Claude.exe", ""}}, {30, {20, "bash", "bash"}},
        {40, {30, "quill", "quill"}}, {50, {30, "node", "CLAUDE"}},
    };
    EXPECT_EQ(find_claude_ancestor(table, 40), 20u);  // through the shell
    EXPECT_EQ(find_claude_ancestor(table, 30), 20u);
    ProcessTable by_cmd = table;
    by_cmd[60] = {50, "quill", "quill"};
    EXPECT_EQ(find_claude_ancestor(by_cmd, 60), 50u);  // matched by command name
}

TEST(ParentWalk, FallsBackToImmediateParent) {
    ProcessTable chain;
    for (std::uint32_t pid = 100; pid < 120; ++pid) chain[pid] = {pid + 1, "sh", "sh"};
    chain[120] = {0, "claude", "claude"};
    EXPECT_EQ(find_claude_ancestor(chain, 100), 101u);  // claude is beyond ten generations
    const ProcessTable loop = {{1, {2, "a", ""}}, {2, {1, "b", ""}}};
    EXPECT_EQ(find_claude_ancestor(loop, 1), 2u);
    const ProcessTable orphan = {{5, {0, "a", ""}}};
    EXPECT_EQ(find_claude_ancestor(orphan, 5), std::nullopt);
    EXPECT_EQ(find_claude_ancestor({}, 5), std::nullopt);
    const ProcessTable own_name = {{5, {6, "claude", ""}}, {6, {0, "x", ""}}};
    EXPECT_EQ(find_claude_ancestor(own_name, 5), 6u);  // the own name is never tested
}

TEST(ParentWalk, RealSnapshotKnowsThisProcess) {
    auto table = snapshot_processes();
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->contains(current_pid()));
    EXPECT_EQ(table->at(current_pid()).parent, static_cast<std::uint32_t>(::getppid()));
    const auto chain = snapshot_ancestry(current_pid());
    ASSERT_TRUE(chain);
    EXPECT_EQ(find_claude_ancestor(*chain, current_pid()), find_claude_ancestor(*table, current_pid()));
    EXPECT_TRUE(get_parent_pid().has_value());
    EXPECT_FALSE(own_executable().empty());
}

}  // namespace
}  // namespace quill::platform
