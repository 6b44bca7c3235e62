// The message road under stress and misuse, through the real binary: a broken
// registry, concurrent alarm writers, signals during long waits and start-up.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "support/fork_child.h"
#include "support/poll_fixture.h"
#include "support/stream_process.h"
#include "support/spool_reads.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class RoadE2E : public test::PollFixture {};

// The registry only describes live listeners: an unreadable one is set aside and
// rebuilt, so spooled messages still reach their poll.
TEST_F(RoadE2E, CorruptRegistryIsSetAsideAndThePollStillDelivers) {
    ASSERT_EQ(q({"setup", "alice"}).exit_code, 0);
    ASSERT_EQ(q({"send", "alice", "bob"}, "waiting").exit_code, 0);
    const fs::path registry = state().roost() / ".registry";
    fs::remove(state().roost() / ".registry-wal");
    fs::remove(state().roost() / ".registry-shm");
    test::spit(registry, std::string(8192, 'x'));
    const auto r = q({"poll", "alice", "--once"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, msg("bob", "waiting") + "\n");
    EXPECT_NE(r.err.find("moved aside to"), std::string::npos) << r.err;
    int kept = 0;
    for (const auto& e : fs::directory_iterator(state().roost()))
        if (e.path().filename().string().starts_with(".registry.corrupt-")) {
            ++kept;
            EXPECT_EQ(test::slurp(e.path()), std::string(8192, 'x'));
        }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(q({"send", "alice", "bob"}, "again").err, "");
}

// A folder in place of the registry: the send spools, and the poll sets the
// folder aside (contents kept) instead of failing to listen for ever.
TEST_F(RoadE2E, FolderInPlaceOfTheRegistryIsSetAsideAndThePollStillDelivers) {
    ASSERT_EQ(q({"setup", "alice"}).exit_code, 0);
    ASSERT_EQ(q({"send", "alice", "bob"}, "waiting").exit_code, 0);
    const fs::path registry = state().roost() / ".registry";
    fs::remove(registry);
    fs::remove(state().roost() / ".registry-wal");
    fs::remove(state().roost() / ".registry-shm");
    fs::create_directory(registry);
    test::spit(registry / "note", "kept");
    const auto r = q({"poll", "alice", "--once"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, msg("bob", "waiting") + "\n");
    EXPECT_NE(r.err.find("a folder stands in its place"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(registry)));
    int kept = 0;
    for (const auto& e : fs::directory_iterator(state().roost()))
        if (e.path().filename().string().starts_with(".registry.corrupt-")) {
            ++kept;
            EXPECT_EQ(test::slurp(e.path() / "note"), "kept");
        }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(q({"send", "alice", "bob"}, "again").err, "");
}

// Concurrent `new-alarm` writers and the firing poll: every alarm is printed
// exactly once and none is lost.
TEST_F(RoadE2E, ConcurrentAlarmWritersAndThePollFireEachAlarmOnce) {
    constexpr int kWriters = 8;
    constexpr int kEach = 8;
    test::StreamProcess poll(poll_argv({"alice", "--timeout", "50"}));
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }));
    std::atomic<int> failed{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            for (int i = 0; i < kEach; ++i)
                if (q({"new-alarm", "alice", "+0m", "--", "a-" + std::to_string(w) + "-" + std::to_string(i)})
                        .exit_code != 0)
                    ++failed;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    std::map<std::string, int> seen;
    for (int n = 0; n < kWriters * kEach; ++n) {
        const auto line = poll.next_line();
        if (!line) break;
        const auto colon = line->rfind("): ");
        ASSERT_NE(colon, std::string::npos) << *line;
        ++seen[line->substr(colon + 3)];
    }
    // A sentinel after the alarms: no second printing of any alarm came first.
    ASSERT_EQ(q({"send", "alice", "bob"}, "sentinel").exit_code, 0);
    EXPECT_EQ(poll.next_line(), msg("bob", "sentinel"));
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
    for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
    poll.signal(SIGTERM);
    EXPECT_TRUE(poll.wait());
}

TEST_F(RoadE2E, ParallelNewAlarmsAreAllKept) {
    constexpr int kWriters = 50;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    for (int w = 0; w < kWriters; ++w)
        writers.emplace_back([&, w] {
            if (q({"new-alarm", "bob", "+10m", "--", "n-" + std::to_string(w)}).exit_code != 0) ++failed;
        });
    for (auto& t : writers) t.join();
    EXPECT_EQ(failed.load(), 0);
    const auto text = test::slurp(state().pulses() / "bob.json");
    for (int w = 0; w < kWriters; ++w)
        EXPECT_NE(text.find("\"n-" + std::to_string(w) + "\""), std::string::npos) << w;
}

// A termination request ends a long wait at once, through the normal end.
TEST_F(RoadE2E, SignalEndsALongWaitAtOnce) {
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
        test::StreamProcess poll(poll_argv({"alice", "--timeout", "600000"}));
        ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }));
        const auto sent = std::chrono::steady_clock::now();
        poll.signal(signo);
        EXPECT_EQ(poll.wait(30s), 128 + signo);
        // Not the ten minutes of its wait.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 20s) << signo;
        EXPECT_FALSE(test::registered("alice"));
        EXPECT_EQ(std::get<std::string>(read_info_file(platform::system_disk(), state().info_file("alice"))->pid),
                  "BUSY");
    }
}

// A request during start-up never leaves a perch registered to a dead process.
TEST_F(RoadE2E, EarlySignalLeavesNoHalfRegisteredPerch) {
    for (int round = 0; round < 30; ++round) {
        test::StreamProcess poll(poll_argv({"alice"}));
        // Staggered so that the signal lands at different points of start-up.
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 300);
        while (std::chrono::steady_clock::now() < until) {
        }
        poll.signal(SIGTERM);
        ASSERT_TRUE(poll.wait(10s)) << round;
        EXPECT_FALSE(test::registered("alice")) << "round " << round;
        const auto record = read_info_file(platform::system_disk(), state().info_file("alice"));
        if (record) {
            EXPECT_FALSE(std::holds_alternative<std::uint32_t>(record->pid) &&
                         std::get<std::uint32_t>(record->pid) == static_cast<std::uint32_t>(poll.pid()))
                << "round " << round;
        }
    }
}

// Links planted in the state directory never redirect a write elsewhere.
TEST_F(RoadE2E, LinksInTheStateDirectoryAreNeverFollowed) {
    const fs::path outside = test::make_temp_dir("quill-outside-");
    test::spit(outside / "victim", "precious");
    // A marker that is a link: the message is stored, the link's target untouched.
    ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
    fs::create_symlink(outside / "victim", state().perch("bob") / ".has-messages");
    EXPECT_EQ(q({"send", "bob", "m"}, "hello").exit_code, 0);
    EXPECT_EQ(test::slurp(outside / "victim"), "precious");
    EXPECT_EQ(pending_count(state(), "bob").value_or(-1), 1);
    // A perch folder that is a link, and a spool that is a link: refused, one line.
    fs::create_directory_symlink(outside, state().roost() / "carol");
    fs::create_directories(state().perch("dave"));
    fs::create_symlink(outside / "victim", state().perch("dave") / "spool.db");
    for (const char* id : {"carol", "dave"}) {
        const auto r = q({"send", id, "m"}, "hello");
        EXPECT_EQ(r.exit_code, 1) << id;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_EQ(q({"poll", "carol", "--once", "--setup"}).exit_code, 1);
    EXPECT_EQ(test::slurp(outside / "victim"), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1) << "nothing written there";
    fs::remove_all(outside);
}

// A state directory others may write to is refused, naming the path and the fix.
TEST_F(RoadE2E, StateDirectoryWritableByOthersIsRefused) {
    const fs::path home = root() / "vey";
    ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
    fs::permissions(home, fs::perms::group_write, fs::perm_options::add);
    const auto r = q({"send", "bob", "m"}, "hello");
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(home.string() + " is writable by group or others; fix it with: chmod go-w"),
              std::string::npos)
        << r.err;
    fs::permissions(home, fs::perms::group_write, fs::perm_options::remove);
    EXPECT_EQ(pending_count(state(), "bob").value_or(-1), 0);
}

// Many senders at once to a perch that is away: every send succeeds, and each
// message is stored exactly once.
TEST_F(RoadE2E, ManyConcurrentSendersToAnAbsentPerchAllSucceed) {
    constexpr int kSenders = 64;
    constexpr int kEach = 2;
    ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
    std::atomic<int> failed{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < kEach; ++i) {
                const auto r = q({"send", "bob", "x"}, "m-" + std::to_string(s) + "-" + std::to_string(i));
                if (r.exit_code != 0) {
                    ++failed;
                    ADD_FAILURE() << r.err;
                }
            }
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(failed.load(), 0);
    const auto texts = drain_all(state(), "bob");
    ASSERT_TRUE(texts);
    EXPECT_EQ(texts->size(), static_cast<std::size_t>(kSenders * kEach));
    EXPECT_EQ(std::set<std::string>(texts->begin(), texts->end()).size(), static_cast<std::size_t>(kSenders * kEach));
}

}  // namespace
}  // namespace quill
