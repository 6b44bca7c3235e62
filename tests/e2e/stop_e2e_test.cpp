// Ending a perch's poll from another process (stop, cleanup-session, live stop,
// live signoff, reboot) through the real binary: the poll is asked to end first,
// so a message it has taken but cannot print is kept for the next poll, and
// nothing is left naming the ended process. And two polls of one perch: while
// either runs, the perch is online and doctor leaves it alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/registry.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/types.h"
#include "live/wrapper/pid_file.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/run_process.h"
#include "support/spawn.h"
#include "support/stream_process.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Far above any pid the system hands out: a process that is surely not running.
constexpr std::uint32_t kDeadPid = 2147483646u;

// A poll whose standard output is a pipe filled to the brim before it starts and
// not read until the test drains it: the first message it takes, it cannot print.
class BlockedPoll {
public:
    BlockedPoll(const std::vector<std::string>& args, const fs::path& err_file) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        // Filled through the write end made non-blocking for the moment; the poll
        // gets it blocking, as a reader that has stopped reading leaves it.
        const int flags = ::fcntl(fds[1], F_GETFL);
        ::fcntl(fds[1], F_SETFL, flags | O_NONBLOCK);
        const std::string chunk(4096, '.');
        for (std::size_t size = chunk.size(); size > 0; size /= 2)
            for (ssize_t n; (n = ::write(fds[1], chunk.data(), size)) > 0;) filled_ += static_cast<std::size_t>(n);
        ::fcntl(fds[1], F_SETFL, flags);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        std::vector<std::string> argv{QUILL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_ = test::spawn_child(argv, {}, {test::kDevNullFd, fds[1], err});
        ::close(fds[1]);
        ::close(err);
        read_fd_ = fds[0];
    }
    ~BlockedPoll() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(read_fd_);
    }
    BlockedPoll(const BlockedPoll&) = delete;
    BlockedPoll& operator=(const BlockedPoll&) = delete;

    pid_t pid() const { return pid_; }
    std::size_t filled() const { return filled_; }

    // Whether it has ended within `limit` (it is reaped then).
    bool ended(std::chrono::milliseconds limit) {
        const auto code = test::wait_child(pid_, limit);
        pid_ = -1;
        return code.has_value();
    }
    // Everything in the pipe once the poll has ended.
    std::string drain() {
        std::string out;
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(read_fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
        }
        return out;
    }

private:
    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::size_t filled_ = 0;
};

class StopE2E : public test::FreshHome {
protected:
    static test::RunResult q(std::vector<std::string> args, const std::string& input = {}) {
        return test::quill(std::move(args), input);
    }
    // The record's pid as `list` shows it.
    std::string recorded_pid(const std::string& id) const {
        const auto record = read_perch_record(state(), id);
        if (!record) return "(no record)";
        if (const auto* pid = std::get_if<std::uint32_t>(&record->pid)) return std::to_string(*pid);
        return std::get<std::string>(record->pid);
    }
    static bool has_line(const std::string& out, const std::string& line) {
        return ("\n" + out).find("\n" + line) != std::string::npos;
    }
};

// The stop command for perch `id` of session `session`.
using StopCommand = std::vector<std::string> (*)(const std::string& id, const std::string& session);
struct StopPath {
    const char* name;
    StopCommand command;
};
const StopPath kStopPaths[] = {
    {"stop", [](const std::string& id, const std::string&) { return std::vector<std::string>{"stop", id}; }},
    {"cleanup", [](const std::string&, const std::string& s) { return std::vector<std::string>{"cleanup-session", s}; }},
    {"live-stop", [](const std::string& id, const std::string&) { return std::vector<std::string>{"live", "stop", id}; }},
    {"signoff", [](const std::string& id, const std::string&) { return std::vector<std::string>{"live", "signoff", id}; }},
    {"reboot", [](const std::string& id, const std::string&) { return std::vector<std::string>{"reboot", id}; }},
};

// A poll holding a message it has taken (over TCP, or from its spool) and cannot
// print yet, because its reader has stopped reading: each stop path ends it
// without losing that message, which waits whole for the next poll, and leaves
// no registry row or record naming the ended poll.
TEST_F(StopE2E, APollStoppedWhileHoldingAMessageKeepsItAndLeavesNothingNamingIt) {
    for (const bool spooled : {false, true}) {
        for (const auto& path : kStopPaths) {
            const std::string id = std::string(path.name) + (spooled ? "-spooled" : "-tcp");
            const std::string session = "session-" + id;
            SCOPED_TRACE(id);
            const std::string body = "held by " + id;
            if (spooled) {
                ASSERT_EQ(q({"send", id, "bob"}, body).exit_code, 0);
            }
            // One-shot for the spooled message, streaming for the other: both forms.
            std::vector<std::string> args{"poll", id, "listen", "--session-id", session};
            if (spooled) args.push_back("--once");
            BlockedPoll poll(args, root() / (id + ".err"));
            ASSERT_GT(poll.filled(), 0u);
            if (spooled) {
                // Taken from the spool: no longer waiting there.
                ASSERT_TRUE(test::eventually([&] { return pending_count(state(), id).value_or(-1) == 0; }));
            } else {
                ASSERT_TRUE(test::eventually([&] { return test::registered(id); }));
                // The send ends once the poll has taken the message.
                ASSERT_EQ(q({"send", id, "bob"}, body).exit_code, 0);
            }
            ASSERT_EQ(recorded_pid(id), std::to_string(poll.pid()));

            const auto stopped = q(path.command(id, session));
            EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
            ASSERT_TRUE(poll.ended(10s));
            EXPECT_EQ(poll.drain(), std::string(poll.filled(), '.')) << "printed while nobody read";

            EXPECT_EQ(pending_count(state(), id).value_or(-1), 1) << test::slurp(root() / (id + ".err"));
            EXPECT_FALSE(lookup_pid(state(), id).has_value()) << "a registry row names the ended poll";
            EXPECT_EQ(recorded_pid(id), "BUSY");
            const auto next = q({"poll", id, "--once"});
            EXPECT_EQ(next.out, "<EVENT type=\"msg\" from=\"bob\">" + body + "</EVENT>\n") << next.err;
        }
    }
    const auto doctor = q({"doctor"});
    EXPECT_TRUE(has_line(doctor.out, "ok   registry rows:")) << doctor.out;
}

// A poll that cannot act on the request to end (stopped, hung) is ended at once
// after the grace, by every stop path: its registry row and record, which it could
// not tidy itself, are tidied for it.
TEST_F(StopE2E, APollThatCannotEndByItselfIsEndedAndNothingIsLeftNamingIt) {
    std::vector<std::unique_ptr<test::StreamProcess>> polls;
    for (const auto& path : kStopPaths) {
        const std::string id = std::string("hung-") + path.name;
        polls.push_back(std::make_unique<test::StreamProcess>(
            std::vector<std::string>{QUILL_BIN, "poll", id, "listen", "--session-id", "session-" + id}));
        ASSERT_TRUE(test::eventually([&] { return test::registered(id); })) << id;
    }
    for (const auto& poll : polls) poll->signal(SIGSTOP);

    // At once: each waits out its grace.
    std::vector<test::RunResult> results(std::size(kStopPaths));
    std::vector<std::thread> stops;
    for (std::size_t i = 0; i < std::size(kStopPaths); ++i)
        stops.emplace_back([&, i] {
            const std::string id = std::string("hung-") + kStopPaths[i].name;
            results[i] = q(kStopPaths[i].command(id, "session-" + id));
        });
    for (auto& t : stops) t.join();

    for (std::size_t i = 0; i < std::size(kStopPaths); ++i) {
        const std::string id = std::string("hung-") + kStopPaths[i].name;
        SCOPED_TRACE(id);
        EXPECT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
        const auto code = polls[i]->wait(10s);
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 128 + SIGKILL);
        EXPECT_FALSE(lookup_pid(state(), id).has_value()) << "a registry row names the ended poll";
        EXPECT_EQ(recorded_pid(id), "BUSY");
    }
    const auto doctor = q({"doctor"});
    EXPECT_TRUE(has_line(doctor.out, "ok   registry rows:")) << doctor.out;
}

// A poll in its first milliseconds has written no record or registry row that a
// stop could find it by; paused there while each stop path runs, and let go after,
// it must not serve the perch that was stopped: it ends, and a message sent after
// the stop waits in the spool. Each perch had a poll before, so the stop finds it.
TEST_F(StopE2E, APollStillStartingWhenItsPerchIsStoppedDoesNotServeIt) {
    for (const int delay_ms : {0, 2, 5, 10}) {
        std::vector<std::unique_ptr<test::StreamProcess>> polls;
        std::vector<std::string> ids;
        for (const auto& path : kStopPaths) {
            const std::string id = fmt::format("starting-{}-{}", path.name, delay_ms);
            ids.push_back(id);
            const std::vector<std::string> argv{QUILL_BIN, "poll", id, "listen", "--session-id", "session-" + id};
            {
                test::StreamProcess earlier(argv);
                ASSERT_TRUE(test::eventually([&] { return test::registered(id); })) << id;
                earlier.signal(SIGTERM);
                ASSERT_TRUE(earlier.wait().has_value());
            }
            ASSERT_EQ(q({"setup", id}).exit_code, 0);
        }
        for (const auto& id : ids) {
            polls.push_back(std::make_unique<test::StreamProcess>(
                std::vector<std::string>{QUILL_BIN, "poll", id, "listen", "--session-id", "session-" + id}));
            // Its start: the program runs (a forked child still runs this test's).
            const auto pid = static_cast<std::uint32_t>(polls.back()->pid());
            ASSERT_TRUE(test::eventually([&] {
                const auto args = platform::process_arguments(pid);
                return args && !args->empty() && (*args)[0] == QUILL_BIN;
            }, 10s));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));  // the case: how far each has got
        for (const auto& poll : polls) poll->signal(SIGSTOP);

        std::vector<test::RunResult> results(std::size(kStopPaths));
        std::vector<std::thread> stops;
        for (std::size_t i = 0; i < std::size(kStopPaths); ++i)
            stops.emplace_back([&, i] { results[i] = q(kStopPaths[i].command(ids[i], "session-" + ids[i])); });
        for (auto& t : stops) t.join();
        for (const auto& poll : polls) poll->signal(SIGCONT);

        for (std::size_t i = 0; i < std::size(kStopPaths); ++i) {
            const std::string& id = ids[i];
            SCOPED_TRACE(id);
            EXPECT_EQ(results[i].exit_code, 0) << results[i].out << results[i].err;
            const auto code = polls[i]->wait(30s);
            ASSERT_TRUE(code.has_value()) << "the poll serves on after the stop: " << polls[i]->err();
            EXPECT_FALSE(lookup_pid(state(), id).has_value()) << "a registry row names the ended poll";
            EXPECT_FALSE(fs::exists(state().ready_file(id)));
            ASSERT_EQ(q({"send", id, "bob"}, "after the stop").exit_code, 0);
            EXPECT_EQ(pending_count(state(), id).value_or(-1), 1);
        }
    }
}

// A newer install that stops itself before it becomes the newer poll, so a stop
// can come mid-handoff; found by polls through the plugin manifest while it lives.
class NewerInstall {
public:
    explicit NewerInstall(const fs::path& install) {
        fs::create_directories(install);
        test::spit(install / "quill", "#!/bin/sh\nif [ \"$1\" = --version ]; then exec '" + std::string(QUILL_BIN) +
                                          "' --version; fi\nkill -STOP $$\n"
                                          // Run as the newer version, which sees no install newer than itself.
                                          "CLAUDE_CONFIG_DIR=\"$CLAUDE_CONFIG_DIR-elsewhere\" exec '" +
                                          std::string(QUILL_BIN) + "' \"$@\"\n");
        fs::permissions(install / "quill", fs::perms::owner_all);
        const fs::path config = platform::get_env("CLAUDE_CONFIG_DIR").value_or("");
        if (config.empty()) throw std::runtime_error("no CLAUDE_CONFIG_DIR");
        fs::create_directories(config / "plugins");
        manifest_ = config / "plugins" / "installed_plugins.json";
        test::spit(manifest_, R"({"version":2,"plugins":{"vey@tessel":[{"installPath":")" + install.string() +
                                  R"(","version":"99.0.0"}]}})");
    }
    ~NewerInstall() { fs::remove(manifest_); }
    NewerInstall(const NewerInstall&) = delete;
    NewerInstall& operator=(const NewerInstall&) = delete;

    // The newer poll `poll` started, stopped before it runs: its child in state T.
    static std::optional<pid_t> stopped_child_of(pid_t poll) {
        const auto table = platform::snapshot_processes();
        if (!table) return std::nullopt;
        for (const auto& [pid, info] : *table) {
            if (info.parent != static_cast<std::uint32_t>(poll)) continue;
            const std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') return pid;
        }
        return std::nullopt;
    }

private:
    fs::path manifest_;
};

// A poll that hands over to a newer install at its start: the newer poll, held
// before it runs while the perch is stopped, ends instead of serving it.
TEST_F(StopE2E, APollHandedOverWhileItsPerchIsStoppedDoesNotServeIt) {
    NewerInstall newer_install(root() / "newer");
    ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
    test::StreamProcess poll({QUILL_BIN, "poll", "bob", "listen"});
    std::optional<pid_t> newer;
    ASSERT_TRUE(test::eventually([&] { return (newer = NewerInstall::stopped_child_of(poll.pid())).has_value(); }))
        << poll.err();
    const auto stopped = q({"stop", "bob"});
    EXPECT_EQ(stopped.out, "stopped bob\n") << stopped.err;
    ::kill(*newer, SIGCONT);
    const auto code = poll.wait(15s);
    ASSERT_TRUE(code.has_value()) << "the newer poll serves on after the stop: " << poll.err();
    EXPECT_EQ(*code, 0) << poll.err();
    EXPECT_FALSE(test::registered("bob"));
    EXPECT_FALSE(fs::exists(state().ready_file("bob")));
    ASSERT_EQ(q({"send", "bob", "carol"}, "after the stop").exit_code, 0);
    EXPECT_EQ(pending_count(state(), "bob").value_or(-1), 1);
}

// A poll that hands over to a newer install while it serves, and a stop that
// finds it by nothing but the process table (the record read before it was
// written): the newer poll, noted, takes `ready` away though the poll it took
// over from still waits for it. Then both end, and nothing serves the perch.
TEST_F(StopE2E, APollHandedOverWhileItServesAndNotedByAStopLeavesThePerchStopped) {
    ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
    test::StreamProcess poll({QUILL_BIN, "poll", "bob", "listen"});
    ASSERT_TRUE(test::eventually([&] { return test::registered("bob"); })) << poll.err();
    NewerInstall newer_install(root() / "newer");
    std::optional<pid_t> newer;
    // A running poll looks for a newer install every ten seconds.
    ASSERT_TRUE(test::eventually([&] { return (newer = NewerInstall::stopped_child_of(poll.pid())).has_value(); }, 60s))
        << poll.err();
    auto record = read_perch_record(state(), "bob");
    ASSERT_TRUE(record);
    record->pid = std::string("BUSY");
    ASSERT_TRUE(write_perch_record(state(), "bob", *record));
    const auto stopped = q({"stop", "bob"});
    EXPECT_EQ(stopped.out, "stopped bob\n") << stopped.err;
    // Made again, as by a poll starting just then: the newer poll finds it.
    test::spit(state().ready_file("bob"), "");
    ::kill(*newer, SIGCONT);
    const auto code = poll.wait(30s);
    ASSERT_TRUE(code.has_value()) << "the newer poll serves on after the stop: " << poll.err();
    EXPECT_EQ(*code, 0) << poll.err();
    EXPECT_FALSE(fs::exists(state().ready_file("bob"))) << "`ready` is left with nothing serving the perch";
}

// Holds the registry's write lock while it lives: a poll starting meanwhile has
// written its record and made `ready`, and waits in its registration, before it
// reads the stop note. (The registry's wait counts the time the poll slept, so a
// poll stopped meanwhile waits on when it goes on.)
class RegistryHeld {
public:
    explicit RegistryHeld(const StateDir& state) {
        (void)Registry::open(state);  // made, as the poll finds it
        auto db = sqlite::Connection::open(state.registry_file());
        if (!db || !db->exec("BEGIN IMMEDIATE")) throw std::runtime_error("cannot hold the registry");
        db_.emplace(std::move(*db));
    }
    ~RegistryHeld() { release(); }
    RegistryHeld(const RegistryHeld&) = delete;
    RegistryHeld& operator=(const RegistryHeld&) = delete;
    void release() {
        if (db_) (void)db_->exec("ROLLBACK");
        db_.reset();
    }

private:
    std::optional<sqlite::Connection> db_;
};

// A poll held between its look at `ready` and its reading of the stop note, while
// a stop that read the record before the poll wrote it (so found nothing to end)
// notes it and takes `ready` away. The poll ends, and `ready` is left only to a
// poll that runs: (a) `ready` was there when the poll looked, the stop took it
// away and the poll made it again; (b) it was gone when the poll looked, and a
// poll started after the stop made it.
TEST_F(StopE2E, APollAStopNamedWhileItStartedLeavesReadyOnlyToAPollThatRuns) {
    const fs::path ready = state().ready_file("bob");
    const auto held_while_stopped = [&](test::StreamProcess& poll, RegistryHeld& registry) {
        poll.signal(SIGSTOP);
        auto record = read_perch_record(state(), "bob");
        ASSERT_TRUE(record);
        ASSERT_EQ(recorded_pid("bob"), std::to_string(poll.pid()));
        record->pid = std::string("BUSY");
        ASSERT_TRUE(write_perch_record(state(), "bob", *record));
        const auto stopped = q({"stop", "bob"});
        EXPECT_EQ(stopped.out, "stopped bob\n") << stopped.err;
        EXPECT_FALSE(fs::exists(ready));
        registry.release();
    };
    {
        SCOPED_TRACE("(a) made again after the stop");
        ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
        test::spit(ready, "x");  // emptied by the poll's touch: a sign that it has looked, and is past it
        RegistryHeld registry(state());
        test::StreamProcess noted({QUILL_BIN, "poll", "bob", "listen"});
        ASSERT_TRUE(test::eventually([&] {
            std::error_code ec;
            return fs::file_size(ready, ec) == 0 && !ec;
        })) << noted.err();
        held_while_stopped(noted, registry);
        // Made again as the poll's touch makes it when it comes just after the stop.
        test::spit(ready, "");
        noted.signal(SIGCONT);
        const auto code = noted.wait(30s);
        ASSERT_TRUE(code.has_value()) << "the noted poll serves on: " << noted.err();
        EXPECT_EQ(*code, 0) << noted.err();
        EXPECT_FALSE(fs::exists(ready)) << "the noted poll made `ready` again and left it";
        const auto listed = q({"list"});
        EXPECT_NE(listed.out.find("bob\tlistener\toffline\t"), std::string::npos) << listed.out;
    }
    {
        SCOPED_TRACE("(b) made by a poll started after the stop");
        ASSERT_FALSE(fs::exists(ready));
        RegistryHeld registry(state());
        test::StreamProcess noted({QUILL_BIN, "poll", "bob", "listen"});
        ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); })) << noted.err();
        held_while_stopped(noted, registry);
        test::StreamProcess later({QUILL_BIN, "poll", "bob", "listen"});
        ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "bob") == static_cast<std::uint32_t>(later.pid()); }))
            << later.err();
        noted.signal(SIGCONT);
        const auto code = noted.wait(30s);
        ASSERT_TRUE(code.has_value()) << "the noted poll serves on: " << noted.err();
        EXPECT_EQ(*code, 0) << noted.err();
        EXPECT_TRUE(fs::exists(ready)) << "the noted poll took away the `ready` of the poll started after the stop";
        ASSERT_EQ(q({"send", "bob", "carol"}, "after the stop").exit_code, 0);
        EXPECT_EQ(later.next_line(), "<EVENT type=\"msg\" from=\"carol\">after the stop</EVENT>") << later.err();
        later.signal(SIGTERM);
        EXPECT_TRUE(later.wait().has_value());
    }
}

// A poll that was running when its perch was stopped, but that the stop did not
// end (the record names the poll that started last), ends even when `ready` is
// made again before it looks (by a poll still starting, which then finds itself
// in the note and ends too): the stop named it.
TEST_F(StopE2E, APollRunningWhenItsPerchIsStoppedEndsThoughReadyIsMadeAgain) {
    test::StreamProcess first({QUILL_BIN, "poll", "bob", "listen"});
    ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "bob") == static_cast<std::uint32_t>(first.pid()); }));
    test::StreamProcess last({QUILL_BIN, "poll", "bob", "listen"});
    ASSERT_TRUE(test::eventually([&] { return recorded_pid("bob") == std::to_string(last.pid()); }));
    ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "bob") == static_cast<std::uint32_t>(last.pid()); }));
    first.signal(SIGSTOP);
    const auto stopped = q({"stop", "bob"});
    EXPECT_EQ(stopped.out, "stopped bob\n") << stopped.err;
    ASSERT_TRUE(last.wait(10s).has_value());
    test::spit(state().ready_file("bob"), "");
    first.signal(SIGCONT);
    const auto code = first.wait(20s);
    ASSERT_TRUE(code.has_value()) << "the poll the stop named serves on: " << first.err();
    EXPECT_EQ(*code, 0) << first.err();
    EXPECT_FALSE(fs::exists(state().ready_file("bob")));
}

// A record here naming a pid that a poll of the same perch name in another state
// directory now has (its own poll long gone, the pid handed on: the record was
// written before that poll started): no stop path of this state directory ends
// that poll, which serves its own directory on.
TEST_F(StopE2E, NoStopEndsAPollOfAnotherStateDirectory) {
    const fs::path elsewhere_home = root() / "elsewhere";
    const Env elsewhere_env{{"VEY_HOME", elsewhere_home.string()}};
    const StateDir elsewhere = StateDir::at(elsewhere_home);
    for (const auto& path : kStopPaths) {
        const std::string id = std::string("bob-") + path.name;
        SCOPED_TRACE(id);
        test::StreamProcess other({QUILL_BIN, "poll", id, "listen"}, elsewhere_env);
        ASSERT_TRUE(test::eventually([&] { return lookup_pid(elsewhere, id) == static_cast<std::uint32_t>(other.pid()); }));

        ASSERT_EQ(q({"setup", id}).exit_code, 0);
        auto record = read_perch_record(state(), id);
        ASSERT_TRUE(record);
        record->pid = static_cast<std::uint32_t>(other.pid());
        record->session_id = "session-" + id;
        ASSERT_TRUE(write_perch_record(state(), id, *record));
        fs::last_write_time(state().info_file(id), fs::file_time_type::clock::now() - 1h);
        const auto r = q(path.command(id, "session-" + id));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.err.find("pid " + std::to_string(other.pid()) + " runs as its process, but it started after"),
                  std::string::npos)
            << "a process left running is not said: " << r.err;

        // A stop that signalled it waited until it was gone: still there, it serves.
        const auto sent = test::run({QUILL_BIN, "send", id, "carol"}, "still served", elsewhere_env);
        ASSERT_EQ(sent.exit_code, 0) << sent.err;
        EXPECT_EQ(other.next_line(), "<EVENT type=\"msg\" from=\"carol\">still served</EVENT>") << other.err();
        other.signal(SIGTERM);
        EXPECT_TRUE(other.wait(10s).has_value());
    }
}

// A poll that holds no mark (one of an older build holds none; here its marks
// file cannot be used, a folder standing at its name) is still this state
// directory's recorded poll: it ran when it wrote the record that names it. Every
// stop path asks it to end, and it ends its own way, tidying what names it.
TEST_F(StopE2E, EveryStopPathEndsAPollThatHoldsNoMark) {
    struct Path {
        const char* name;
        std::vector<std::string> (*command)(const std::string& id, const std::string& session);
        bool live;  // the poll of a live agent's own perch (`live stop --all` stops only those)
    };
    const Path paths[] = {
        {"stop", [](const std::string& id, const std::string&) { return std::vector<std::string>{"stop", id}; }, false},
        {"stop-all", [](const std::string&, const std::string&) { return std::vector<std::string>{"stop", "--all"}; }, false},
        {"cleanup", [](const std::string&, const std::string& s) { return std::vector<std::string>{"cleanup-session", s}; }, false},
        {"live-stop", [](const std::string& id, const std::string&) { return std::vector<std::string>{"live", "stop", id}; }, true},
        {"live-stop-all", [](const std::string&, const std::string&) { return std::vector<std::string>{"live", "stop", "--all"}; }, true},
        {"signoff", [](const std::string& id, const std::string&) { return std::vector<std::string>{"live", "signoff", id}; }, true},
        {"reboot", [](const std::string& id, const std::string&) { return std::vector<std::string>{"reboot", id}; }, false},
    };
    for (const auto& path : paths) {
        const std::string id = std::string("unmarked-") + path.name;
        const std::string session = "session-" + id;
        SCOPED_TRACE(id);
        fs::create_directories(state().perch_file(id, StateDir::PerchFile::Marks));
        std::vector<std::string> args{QUILL_BIN, "poll", id, "listen", "--session-id", session};
        if (path.live) args.push_back("--live");
        test::StreamProcess poll(args);
        ASSERT_TRUE(test::eventually([&] { return test::registered(id); })) << poll.err();
        ASSERT_EQ(recorded_pid(id), std::to_string(poll.pid()));

        const auto stopped = q(path.command(id, session));
        EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
        EXPECT_EQ(stopped.err.find("left running"), std::string::npos) << stopped.err;
        const auto code = poll.wait(10s);
        ASSERT_TRUE(code.has_value()) << "a poll that holds no mark serves on";
        EXPECT_EQ(*code, 128 + SIGTERM) << "asked to end, it ends its own way: " << poll.err();
        EXPECT_FALSE(lookup_pid(state(), id).has_value()) << "a registry row names the ended poll";
        EXPECT_EQ(recorded_pid(id), "BUSY");
        const std::string said = poll.err();
        EXPECT_EQ(std::count_if(said.begin(), said.end(), [](char c) { return c == '\n'; }), 1) << said;
        EXPECT_NE(said.find("holds no mark, so a stop knows it by its start"), std::string::npos) << said;
    }
}

// A poll named only by its registry row (its record unreadable) that holds no
// mark: a row carries no time to compare its start with, so the stop cannot know
// it for this state directory's. It says so and leaves it running; the poll,
// finding its `ready` gone, ends by itself.
TEST_F(StopE2E, AStopSaysItLeftRunningAPollItCouldNotKnowAsOurs) {
    const std::string id = "bob";
    fs::create_directories(state().perch_file(id, StateDir::PerchFile::Marks));
    test::StreamProcess poll({QUILL_BIN, "poll", id, "listen"});
    ASSERT_TRUE(test::eventually([&] { return test::registered(id); })) << poll.err();
    test::spit(state().info_file(id), "not a record");
    const auto stopped = q({"stop", id});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "stopped " + id + "\n");
    EXPECT_NE(stopped.err.find("quill: " + id + ": pid " + std::to_string(poll.pid()) +
                               " runs as its process, but it holds no mark here"),
              std::string::npos)
        << stopped.err;
    const auto code = poll.wait(20s);
    ASSERT_TRUE(code.has_value()) << "it serves on though its ready is gone";
    EXPECT_EQ(*code, 0) << "it was signalled: " << poll.err();
}

// A lock another process holds over a poll's mark (here over the whole marks
// file) neither holds the poll up before it serves nor keeps a request to end
// from reaching it: the poll says once that it holds no mark, serves, and a stop
// ends it.
TEST_F(StopE2E, AMarkHeldByAnotherProcessIsNotWaitedFor) {
    const std::string id = "bob";
    fs::create_directories(state().perch(id));
    const auto marks = state().perch_file(id, StateDir::PerchFile::Marks);
    const int fd = ::open(marks.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // from the start, to any length: every pid's byte
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0) << std::strerror(errno);

    test::StreamProcess poll({QUILL_BIN, "poll", id, "listen"});
    ASSERT_TRUE(test::eventually([&] { return test::registered(id); }, 30s)) << "the poll waits for its mark";
    ASSERT_EQ(q({"send", id, "carol"}, "served").exit_code, 0);
    EXPECT_EQ(poll.next_line(), "<EVENT type=\"msg\" from=\"carol\">served</EVENT>");
    const auto stopped = q({"stop", id});
    EXPECT_EQ(stopped.out, "stopped " + id + "\n");
    const auto code = poll.wait(10s);
    ASSERT_TRUE(code.has_value()) << "a stop did not end it";
    EXPECT_EQ(*code, 128 + SIGTERM) << poll.err();
    EXPECT_NE(poll.err().find("is locked over this process's mark by another process"), std::string::npos) << poll.err();
    ::close(fd);
}

// A record naming a poll of another perch (its own poll's pid, handed on): ending
// the perch's listener never ends that poll, on any path that confirms it.
TEST_F(StopE2E, EndingAPerchsListenerNeverEndsAnotherPerchsPoll) {
    test::StreamProcess carol({QUILL_BIN, "poll", "carol", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("carol"); }));
    for (const auto& path : kStopPaths) {
        const std::string id = std::string("bob-") + path.name;
        SCOPED_TRACE(id);
        ASSERT_EQ(q({"setup", id}, "").exit_code, 0);
        auto record = read_perch_record(state(), id);
        ASSERT_TRUE(record);
        record->pid = static_cast<std::uint32_t>(carol.pid());
        record->session_id = "session-" + id;
        ASSERT_TRUE(write_perch_record(state(), id, *record));
        fs::last_write_time(state().info_file(id), fs::file_time_type::clock::now() - 1h);
        const auto r = q(path.command(id, "session-" + id));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_FALSE(carol.wait(200ms).has_value()) << "carol's poll was ended";
    }
    EXPECT_TRUE(test::registered("carol"));
    carol.signal(SIGTERM);
    EXPECT_TRUE(carol.wait(10s).has_value());
}

// A poll asked to end while it drains a long spool takes no further message:
// what it has not printed stays in the spool, none is lost or printed twice.
TEST_F(StopE2E, APollAskedToEndStopsTakingFromItsSpool) {
    constexpr int kMessages = 3000;
    {
        auto spool = Spool::open(state(), "dana");
        ASSERT_TRUE(spool);
        for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(spool->store("bob", "m" + std::to_string(i)));
    }
    test::StreamProcess poll({QUILL_BIN, "poll", "dana", "listen"});
    std::vector<std::string> lines;
    const auto first = poll.next_line();
    ASSERT_TRUE(first);
    lines.push_back(*first);
    poll.signal(SIGTERM);
    while (auto line = poll.next_line(20s)) lines.push_back(*line);
    ASSERT_TRUE(poll.wait(20s).has_value());

    const auto pending = pending_count(state(), "dana").value_or(-1);
    EXPECT_GT(pending, 0) << "it drained the whole spool after being asked to end";
    EXPECT_EQ(static_cast<std::int64_t>(lines.size()) + pending, kMessages);
    std::set<std::string> distinct(lines.begin(), lines.end());
    EXPECT_EQ(distinct.size(), lines.size()) << "a message was printed twice";
}

// A live agent stopped while Self's poll and its psyche's inner poll run: both end
// by themselves, and doctor finds no registry row naming either afterwards.
TEST_F(StopE2E, LiveStopLeavesNoRegistryRowBehind) {
    const fs::path standin = fs::path(QUILL_TEST_DATA).parent_path() / "standin";
    const fs::path project = root() / "project";
    for (const auto& dir : {project, root() / "home", root() / "calls"}) fs::create_directories(dir);
    const Env env{{"CLAUDE_CONFIG_DIR", (root() / "claude").string()},
                  {"HOME", (root() / "home").string()},
                  {"PATH", standin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")},
                  {"STANDIN_LOG_DIR", (root() / "calls").string()},
                  {"QUILL_SESSION_ID", "0f8fad5b-d9cb-469f-a165-70867728950e"}};
    const auto started = test::run({QUILL_BIN, "live", "start", "alice", "--period", "3"}, {}, env, 30s, project);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto wrapper = wrapper::read_wrapper_pid(state(), "alice");
    ASSERT_TRUE(wrapper);
    // Ends what this test started, by pid, however it ends.
    struct EndByPid {
        std::vector<std::uint32_t> pids;
        ~EndByPid() {
            // Only while the pid still runs the binary under test.
            const auto runs_quill = [](std::uint32_t pid) {
                const auto args = platform::process_arguments(pid);
                return platform::is_process_alive(pid) && args && !args->empty() && (*args)[0] == QUILL_BIN;
            };
            for (const auto pid : pids) {
                if (runs_quill(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
                test::eventually([&] { return !runs_quill(pid); }, 10s);
            }
        }
    } started_here{{*wrapper}};
    ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "alice-psyche").has_value(); }, 30s));
    const auto inner = *lookup_pid(state(), "alice-psyche");
    started_here.pids.push_back(inner);
    test::StreamProcess self({QUILL_BIN, "poll", "alice", "listen", "--live"}, env);
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }));

    const auto stopped = test::run({QUILL_BIN, "live", "stop", "alice"}, {}, env);
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(self.wait(10s).has_value());
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(*wrapper); }, 10s));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(inner); }, 10s));
    EXPECT_FALSE(lookup_pid(state(), "alice").has_value());
    EXPECT_FALSE(lookup_pid(state(), "alice-psyche").has_value());
    const auto doctor = test::run({QUILL_BIN, "doctor"}, {}, env);
    EXPECT_TRUE(has_line(doctor.out, "ok   registry rows:")) << doctor.out;
}

// Two polls of one perch: the one that registered last is killed from outside and
// its session has ended, so its record names nothing that runs. While the first
// still polls, every listing calls the perch online and doctor --fix leaves it
// alone; once neither runs, it is offline.
TEST_F(StopE2E, APerchStaysOnlineWhileAnyOfItsPollsRuns) {
    test::StreamProcess first({QUILL_BIN, "poll", "alice", "listen"});
    ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "alice") == static_cast<std::uint32_t>(first.pid()); }));
    auto second = std::make_unique<test::StreamProcess>(std::vector<std::string>{QUILL_BIN, "poll", "alice", "listen"});
    const auto second_pid = static_cast<std::uint32_t>(second->pid());
    ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "alice") == second_pid; }));
    ASSERT_TRUE(test::eventually([&] { return recorded_pid("alice") == std::to_string(second_pid); }));
    second->signal(SIGKILL);
    ASSERT_TRUE(second->wait(10s).has_value());
    second.reset();
    // The host ends a session's commands when the session ends: nothing the record
    // names runs any more.
    auto record = read_perch_record(state(), "alice");
    ASSERT_TRUE(record);
    record->parent_pid = kDeadPid;
    ASSERT_TRUE(write_perch_record(state(), "alice", *record));

    const std::string line = "alice\tlistener\tonline\tpid=" + std::to_string(second_pid) + "\n";
    EXPECT_EQ(q({"list"}).out, line);
    EXPECT_EQ(q({"list", "--online"}).out, line);
    const auto fixed = q({"doctor", "--fix"});
    EXPECT_TRUE(has_line(fixed.out, "ok   ready perches:")) << fixed.out;
    EXPECT_EQ(fixed.out.find("soft-stopped perch alice"), std::string::npos) << fixed.out;
    EXPECT_TRUE(fs::exists(state().ready_file("alice")));
    EXPECT_FALSE(first.wait(200ms).has_value()) << "the first poll ended";

    // It still gets its messages, through the spool its last poll's row left it to.
    ASSERT_EQ(q({"send", "alice", "bob"}, "still here?").exit_code, 0);
    EXPECT_EQ(first.next_line(), "<EVENT type=\"msg\" from=\"bob\">still here?</EVENT>");

    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(10s).has_value());
    EXPECT_EQ(q({"list"}).out, "alice\tlistener\toffline\tpid=" + std::to_string(second_pid) + "\n");
}

}  // namespace
}  // namespace quill
