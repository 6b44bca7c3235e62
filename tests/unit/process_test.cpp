#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "support/fork_child.h"
#include "support/temp_home.h"

namespace quill::platform {
namespace {

using test::eventually;

CapturedOutput sh(const std::string& script, const EnvList& env = {}) {
    auto r = spawn_capture_no_inherit("/bin/sh", {"-c", script}, env);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : CapturedOutput{};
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

TEST(SpawnCapture, MissingProgramIsAnError) {
    auto r = spawn_capture_no_inherit("/nonexistent/program", {}, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "posix_spawnp failed: No such file or directory");
}

TEST(SpawnCapture, ArgumentsArriveExactly) {
    const std::vector<std::string> args = {"", "a b", "q\"uote", "back\\slash\\", "-x", "line\nbreak"};
    std::vector<std::string> argv = {"-c", "for a in \"$@\"; do printf '[%s]' \"$a\"; done", "sh"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = spawn_capture_no_inherit("/bin/sh", argv, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->stdout_bytes, "[][a b][q\"uote][back\\slash\\][-x][line\nbreak]");
}

TEST(SpawnCapture, EnvironmentInheritedOrReplaced) {
    setenv("QUILL_PROCESS_TEST_VAR", "inherited", 1);
    EXPECT_EQ(sh("printf %s \"$QUILL_PROCESS_TEST_VAR\"").stdout_bytes, "inherited");
    const auto only = sh("printf '%s|%s' \"$QUILL_UNDER_WRAPPER\" \"$QUILL_PROCESS_TEST_VAR\"",
                         {{"QUILL_UNDER_WRAPPER", "1"}});
    EXPECT_EQ(only.stdout_bytes, "1|");
}

TEST(SpawnCapture, NoStdinAndNoInheritedDescriptors) {
    // A descriptor the caller opened without close-on-exec must not reach the child.
    const int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    const auto out = sh("cat; ls /proc/self/fd | sort -n | tr '\\n' ' '");
    ::close(fd);
    EXPECT_EQ(out.stdout_bytes, "0 1 2 3 ");  // 3 is ls's own directory handle
}

TEST(SpawnDetached, ReturnsThePidOfTheRunningProgram) {
    const auto dir = test::make_temp_dir();
    const auto marker = dir / "pid";
    auto pid = spawn_detached_no_inherit(
        "/bin/sh", {"-c", "echo $$ > " + marker.string() + ".tmp && mv " + marker.string() + ".tmp " + marker.string() +
                              "; exec sleep 30"},
        {});
    ASSERT_TRUE(pid) << pid.error();
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(marker); }));
    std::ifstream in(marker);
    std::uint32_t written = 0;
    in >> written;
    EXPECT_EQ(written, *pid);
    EXPECT_TRUE(is_process_alive(*pid));
    kill_pid(*pid);
    EXPECT_TRUE(eventually([&] { return !is_process_alive(*pid); }));
}

TEST(SpawnDetached, MissingProgramIsAnError) {
    EXPECT_FALSE(spawn_detached_no_inherit("/nonexistent/program", {}, {}));
}

TEST(SpawnInherit, ReturnsExitCodeAndAppliesOverrides) {
    auto rc = spawn_and_wait_inherit_stdio("/bin/sh", {"-c", "test \"$QUILL_HANDOFF_CHILD\" = yes && exit 7"},
                                           {{"QUILL_HANDOFF_CHILD", "yes"}});
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 7);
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
