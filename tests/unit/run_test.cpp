#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/conventions.h"
#include "platform/process_args.h"
#include "platform/env.h"
#include "platform/run.h"
#include "platform/signals.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/spawn.h"
#include "support/temp_home.h"

namespace quill::platform {
namespace {

RunResult run_sh(const std::string& script, RunOptions options = {}) {
    options.args = {"-c", script};
    auto r = run_process("/bin/sh", options);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
    return r ? *r : RunResult{};
}

TEST(RunProcess, FeedsLargeInputWhileDrainingBothStreams) {
    // 4 MiB in, 4 MiB out and a flood on standard error at the same time: any
    // order of blocking reads or writes would deadlock here.
    RunOptions o;
    o.stdin_from = StdinFrom::Text;
    o.stdin_text = std::string(4 << 20, 'x');
    const auto r = run_sh("head -c 4194304 /dev/zero | tr '\\0' e >&2 & cat; wait", o);
    EXPECT_EQ(r.stdout_bytes, o.stdin_text);
    EXPECT_EQ(r.stderr_bytes.size(), 4u << 20);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(r.timed_out);
}

TEST(RunProcess, ChildThatIgnoresItsInputDoesNotHurtTheCaller) {
    RunOptions o;
    o.stdin_from = StdinFrom::Text;
    o.stdin_text = std::string(8 << 20, 'x');
    const auto r = run_sh("exit 3", o);
    EXPECT_EQ(r.exit_code, 3);
}

TEST(RunProcess, TimeLimitEndsTheChildAndWhatItStarted) {
    RunOptions o;
    o.time_limit = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    // The background sleep keeps the output pipe open: it must die with the group.
    const auto r = run_sh("sleep 60 & echo started; sleep 60", o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.stdout_bytes, "started\n");
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    // Not the 60 s the child would run.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A caller that is asked to end while it waits, and said so in its options, ends
// the run early: the child and what it started are asked to end, and ended at once
// when they will not. (In a forked child: the handlers are the whole process's.)
TEST(RunProcess, ARequestToEndTheCallerEndsTheChildAndWhatItStarted) {
    struct Case {
        const char* name;
        const char* script;  // writes the pid of what it started to `started`, then waits
        int exit_code;
    };
    const Case cases[] = {
        {"ends when asked", "sleep 60 & echo $! > started; wait", 128 + SIGTERM},
        {"ignores the request", "trap '' TERM; sleep 60 & echo $! > started; wait; wait", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        const auto dir = test::make_temp_dir();
        const pid_t caller = test::fork_child([&] {
            install_termination_handlers();
            RunOptions o;
            o.args = {"-c", c.script};
            o.cwd = dir;
            o.time_limit = std::chrono::seconds(30);
            o.end_on_termination = std::chrono::milliseconds(300);
            const auto r = run_process("/bin/sh", o);
            if (!r) return 10;
            if (!r->ended_on_request || r->timed_out) return 11;
            return r->exit_code == c.exit_code ? 0 : 12;
        });
        std::string started;
        ASSERT_TRUE(test::eventually([&] {
            started = test::slurp(dir / "started");
            return started.ends_with("\n");
        })) << c.name;
        ASSERT_EQ(::kill(caller, SIGTERM), 0);
        EXPECT_EQ(test::wait_child(caller, std::chrono::seconds(20)), 0) << c.name;
        const auto grandchild = static_cast<std::uint32_t>(std::stoul(started));
        EXPECT_TRUE(test::eventually([&] { return !is_process_alive(grandchild); }, std::chrono::seconds(20))) << c.name;
        if (is_process_alive(grandchild)) ::kill(static_cast<pid_t>(grandchild), SIGKILL);
        std::filesystem::remove_all(dir);
    }
}

// A caller held past the grace it gives a descendant that keeps the pipes open
// (a loaded machine) still gets all an ended child wrote. The child leaves more
// than one read takes in pipes grown to hold it (so it ends without waiting for
// its reader), the caller is held until the child has ended, and again, longer
// than the grace, once it has seen that end.
TEST(RunProcess, ACallerHeldPastTheGraceStillGetsAllTheEndedChildWrote) {
    constexpr std::size_t kSize = 200'000;
    bool held = false;
    set_wait_turn_hook([&](std::uint32_t pid, bool ended) {
        const auto start = std::chrono::steady_clock::now();
        if (!ended) {
            // Until the child has ended (left unreaped: WNOWAIT).
            while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
                siginfo_t info{};
                if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                    return;
                ::usleep(5'000);
            }
            return;
        }
        if (held) return;
        held = true;
        // Past the two seconds given to a descendant that holds the pipes.
        while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2'500)) ::usleep(10'000);
    });
    struct Unhook {
        ~Unhook() { set_wait_turn_hook({}); }
    } unhook;
    RunOptions o;
    o.args = {"-e",
              "for my $fh (*STDOUT, *STDERR) { fcntl($fh, 1031, 1 << 20) or die \"F_SETPIPE_SZ: $!\"; }"
              " syswrite(STDOUT, ('o' x 199999) . qq(\\n)) == 200000 or die;"
              " syswrite(STDERR, ('e' x 199999) . qq(\\n)) == 200000 or die;"};
    const auto r = run_process("perl", o);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_TRUE(held);
    EXPECT_EQ(r->exit_code, 0) << r->stderr_bytes.substr(0, 200);
    // Compared whole, but said by size: a failure prints no 200 kB lines.
    EXPECT_TRUE(r->stdout_bytes == std::string(kSize - 1, 'o') + "\n") << r->stdout_bytes.size() << " bytes";
    EXPECT_TRUE(r->stderr_bytes == std::string(kSize - 1, 'e') + "\n") << r->stderr_bytes.size() << " bytes";
}

// How the child ended is told at the source: a crash signal is a fault of its
// own, a termination or kill signal came from outside, and an exit code of 128+N
// that it chose itself (as a poll that was asked to end does) is its own exit.
TEST(RunProcess, SaysWhetherTheChildExitedWasEndedOrCrashed) {
    struct Case {
        const char* script;
        int exit_code;
        int signal;
        EndedBy ended_by;
    };
    const Case cases[] = {
        {"exit 0", 0, 0, EndedBy::Exit},
        {"exit 3", 3, 0, EndedBy::Exit},
        {"exit 139", 139, 0, EndedBy::Exit},
        {"exit 143", 143, 0, EndedBy::Exit},
        {"ulimit -c 0; kill -SEGV $$", 128 + SIGSEGV, SIGSEGV, EndedBy::Fault},
        {"ulimit -c 0; kill -ABRT $$", 128 + SIGABRT, SIGABRT, EndedBy::Fault},
        {"ulimit -c 0; kill -BUS $$", 128 + SIGBUS, SIGBUS, EndedBy::Fault},
        {"ulimit -c 0; kill -ILL $$", 128 + SIGILL, SIGILL, EndedBy::Fault},
        {"ulimit -c 0; kill -FPE $$", 128 + SIGFPE, SIGFPE, EndedBy::Fault},
        {"ulimit -c 0; kill -SYS $$", 128 + SIGSYS, SIGSYS, EndedBy::Fault},
        {"ulimit -c 0; kill -TRAP $$", 128 + SIGTRAP, SIGTRAP, EndedBy::Fault},
        {"kill -TERM $$", 128 + SIGTERM, SIGTERM, EndedBy::Termination},
        {"kill -INT $$", 128 + SIGINT, SIGINT, EndedBy::Termination},
        {"kill -HUP $$", 128 + SIGHUP, SIGHUP, EndedBy::Termination},
        {"kill -KILL $$", 128 + SIGKILL, SIGKILL, EndedBy::Termination},
    };
    for (const auto& c : cases) {
        const auto r = run_sh(c.script);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
        EXPECT_EQ(r.signal, c.signal) << c.script;
        EXPECT_EQ(r.ended_by, c.ended_by) << c.script;
    }
    // Ended by the time limit: from outside, whatever the signal.
    RunOptions o;
    o.time_limit = std::chrono::milliseconds(200);
    const auto limited = run_sh("exec sleep 60", o);
    EXPECT_TRUE(limited.timed_out);
    EXPECT_EQ(limited.ended_by, EndedBy::Termination);
}

// Windows tells a crash by its exit status: an exception status is a fault of the
// child's own, but the status a console's Ctrl+C ends a process with came from
// outside, and a plain code (TerminateProcess's too) is an exit.
TEST(RunProcess, WindowsStatusesSayHowTheChildEnded) {
    struct Case {
        std::uint32_t status;
        EndedBy ended_by;
    };
    const Case cases[] = {
        {0, EndedBy::Exit},
        {1, EndedBy::Exit},
        {2, EndedBy::Exit},
        {128 + 15, EndedBy::Exit},
        {0x7FFFFFFFu, EndedBy::Exit},
        {0xC0000005u, EndedBy::Fault},   // access violation
        {0xC0000409u, EndedBy::Fault},   // stack buffer overrun, fail-fast
        {0xC000001Du, EndedBy::Fault},   // illegal instruction
        {0xC0000094u, EndedBy::Fault},   // integer division by zero
        {0xC00000FDu, EndedBy::Fault},   // stack overflow
        {0x80000003u, EndedBy::Fault},   // breakpoint
        {0xC0000142u, EndedBy::Fault},   // a DLL failed to start
        {0xC000013Au, EndedBy::Termination},  // Ctrl+C, Ctrl+Break
    };
    for (const auto& c : cases) EXPECT_EQ(ended_by_windows_status(c.status), c.ended_by) << std::hex << c.status;
}

TEST(RunProcess, StreamsCwdAndEnvironment) {
    const auto dir = test::make_temp_dir();
    RunOptions o;
    o.cwd = dir;
    o.stderr_to = OutputTo::Discard;
    o.env = environment_with({{"RUN_TEST_A", "1"}}, {"RUN_TEST_GONE"});
    set_env("RUN_TEST_GONE", "x");
    o.env = environment_with({{"RUN_TEST_A", "1"}}, {"RUN_TEST_GONE"});
    unset_env("RUN_TEST_GONE");
    const auto r = run_sh("pwd; echo \"a=$RUN_TEST_A gone=${RUN_TEST_GONE-unset}\"; echo noise >&2; read x; echo \"in=$x\"", o);
    EXPECT_EQ(r.stdout_bytes, std::filesystem::canonical(dir).string() + "\na=1 gone=unset\nin=\n");
    EXPECT_EQ(r.stderr_bytes, "");
    std::filesystem::remove_all(dir);
}

TEST(RunProcess, MissingProgramNamesTheCall) {
    RunOptions o;
    const auto r = run_process("quill-no-such-program-anywhere", o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "posix_spawn failed: No such file or directory");
}

TEST(EnvironmentWith, NamesCompareExactlyOnPosix) {
    EXPECT_TRUE(env_names_equal("QUILL_UNDER_WRAPPER", "QUILL_UNDER_WRAPPER"));
    EXPECT_FALSE(env_names_equal("QUILL_UNDER_WRAPPER", "quill_under_wrapper"));
    EXPECT_FALSE(env_names_equal("PATH", "PATH2"));
}

TEST(EnvironmentWith, ReplacesAddsAndRemovesByName) {
    set_env("ENVW_KEEP", "k");
    set_env("ENVW_SET", "old");
    set_env("ENVW_DROP", "d");
    const auto env = environment_with({{"ENVW_SET", "new"}, {"ENVW_ADD", "a"}}, {"ENVW_DROP"});
    auto value = [&](const std::string& k) -> std::optional<std::string> {
        std::optional<std::string> v;
        int n = 0;
        for (const auto& [name, val] : env)
            if (name == k) v = val, ++n;
        EXPECT_LE(n, 1) << k;
        return v;
    };
    EXPECT_EQ(value("ENVW_KEEP"), "k");
    EXPECT_EQ(value("ENVW_SET"), "new");
    EXPECT_EQ(value("ENVW_ADD"), "a");
    EXPECT_EQ(value("ENVW_DROP"), std::nullopt);
    for (const char* k : {"ENVW_KEEP", "ENVW_SET", "ENVW_DROP"}) unset_env(k);
}

// A child started through a link named like this test program: its first argument
// names "our" program though its executable is sleep.
pid_t start_named(const std::filesystem::path& dir, const std::string& name) {
    const auto link = dir / name;
    std::filesystem::create_symlink("/bin/sleep", link);
    return test::spawn_child({link.string(), "30"});
}

void end_child(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

TEST(OwnProgram, KillsOnlyWhatRunsThisProgram) {
    const auto dir = test::make_temp_dir();
    const std::string own = own_executable().filename().string();
    const pid_t ours = start_named(dir, own);
    const pid_t stranger = start_named(dir, "not-" + own);
    // Until a forked child has exec'd it is still a copy of this program, and for
    // a moment after, its command line is not readable yet: wait for both.
    auto runs_sleep = [](pid_t pid) {
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return !ec && exe.filename() == "sleep";
    };
    (void)test::eventually(
        [&] { return runs_sleep(ours) && is_own_program(static_cast<std::uint32_t>(ours)) && runs_sleep(stranger); },
        std::chrono::seconds(30));
    EXPECT_TRUE(is_own_program(static_cast<std::uint32_t>(ours)));
    EXPECT_FALSE(is_own_program(static_cast<std::uint32_t>(stranger)));
    for (std::uint32_t never : {0u, 1u, current_pid(), 4294967295u}) {
        EXPECT_FALSE(is_own_program(never)) << never;
        EXPECT_FALSE(kill_own_program(never)) << never;
    }
    EXPECT_FALSE(kill_own_program(static_cast<std::uint32_t>(stranger)));
    EXPECT_TRUE(kill_own_program(static_cast<std::uint32_t>(ours), KillMode::Terminate));
    int status = 0;
    ASSERT_EQ(::waitpid(ours, &status, 0), ours);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    // The stranger was left alone.
    EXPECT_EQ(::waitpid(stranger, &status, WNOHANG), 0);
    end_child(stranger);
    std::filesystem::remove_all(dir);
}


// A child started through a link named `name` to `program`, with `args`; returned
// once it has exec'd (until then it is a copy of this test program) and, when
// `ready` is given, once that file exists.
pid_t start_linked(const std::filesystem::path& dir, const std::string& name, const std::string& program,
                   const std::vector<std::string>& args, const std::optional<std::filesystem::path>& ready = {}) {
    const auto link = dir / name;
    std::error_code ec;
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(program, link);
    std::vector<std::string> argv{link.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = test::spawn_child(argv);
    const auto started = [&] {
        std::error_code e;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", e);
        if (e || exe.filename() == own_executable().filename()) return false;
        // The executable is switched before the new command line is in place: until
        // then the process reads as nobody's.
        const auto args = process_arguments(static_cast<std::uint32_t>(pid));
        if (!args || args->empty() || (*args)[0] != link.string()) return false;
        return !ready || std::filesystem::exists(*ready);
    };
    (void)test::eventually(started, std::chrono::seconds(30));
    return pid;
}

// Asked to end first, asked again while it has not, ended at once only after the
// grace; never a process that is not ours or not the one confirmed.
TEST(OwnProgram, EndAsksFirstAsksAgainAndForcesOnlyAtTheEnd) {
    const auto dir = test::make_temp_dir();
    using namespace std::chrono_literals;
    const std::string own = own_executable().filename().string();
    const auto yes = [] { return true; };
    const auto alive = [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; };
    // A shell that runs `trap` on the request to end, then says it is ready.
    const auto shell = [&](const std::string& name, const std::string& trap) {
        const auto ready = dir / (name + ".ready");
        return start_linked(dir, own, "/bin/sh",
                            {"-c", trap + "; : > '" + ready.string() + "'; while :; do sleep 0.02; done"}, ready);
    };
    int status = 0;

    // Ends at the first request.
    const pid_t plain = start_linked(dir, own, "/bin/sleep", {"30"});
    // A grace far longer than an end takes on a busy machine: only one that never
    // comes runs it out.
    EXPECT_EQ(end_own_program_if(static_cast<std::uint32_t>(plain), 20s, yes), EndOutcome::Ended);
    ASSERT_EQ(::waitpid(plain, &status, 0), plain);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;

    // Acts only on the second request, as a process whose first came just before
    // it blocked would: the repeat ends it without force.
    const pid_t twice = shell("twice", "n=0; trap 'n=$((n+1)); [ $n -ge 2 ] && exit 7' TERM");
    EXPECT_EQ(end_own_program_if(static_cast<std::uint32_t>(twice), 20s, yes), EndOutcome::Ended);
    ASSERT_EQ(::waitpid(twice, &status, 0), twice);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << status;

    // Never acts on the request: ended at once when the grace is over.
    const pid_t deaf = shell("deaf", "trap '' TERM");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(end_own_program_if(static_cast<std::uint32_t>(deaf), 500ms, yes), EndOutcome::Forced);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
    ASSERT_EQ(::waitpid(deaf, &status, 0), deaf);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // Not the one confirmed, or not ours at all: nothing is sent.
    const pid_t other = start_linked(dir, own, "/bin/sleep", {"30"});
    EXPECT_EQ(end_own_program_if(static_cast<std::uint32_t>(other), 5s, [] { return false; }), EndOutcome::NotOurs);
    EXPECT_TRUE(alive(other));
    end_child(other);
    const pid_t stranger = start_linked(dir, "not-" + own, "/bin/sleep", {"30"});
    EXPECT_EQ(end_own_program_if(static_cast<std::uint32_t>(stranger), 5s, yes), EndOutcome::NotOurs);
    EXPECT_TRUE(alive(stranger));
    end_child(stranger);
    for (std::uint32_t never : {0u, 1u, current_pid(), 4294967295u})
        EXPECT_EQ(end_own_program_if(never, 5s, yes), EndOutcome::NotOurs) << never;
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quill::platform
