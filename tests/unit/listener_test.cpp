#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "common/listener.h"
#include "common/state_dir.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/fork_child.h"
#include "support/spool_reads.h"
#include "support/temp_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Clock;
using platform::IoErrorKind;
using platform::TcpStream;

PerchListener bind_or_fail(const std::string& id, std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    auto l = bind_listener(test::scratch_state(), id, timeout);
    if (!l) throw std::runtime_error(l.error());
    return std::move(*l);
}

TcpStream connect_to(const PerchListener& l) {
    auto s = TcpStream::connect(*platform::parse_socket_address(l.address()), 2s);
    if (!s) throw std::runtime_error(s.error().message);
    return std::move(*s);
}

// What the peer does with the connection after the listener is done: a clean
// end of stream (true), or a reset (false). Bytes before the end (the listener's
// hello) are passed over, as a sender from before the offer does.
bool peer_closed_cleanly(TcpStream& s) {
    s.set_deadline(Clock::now() + 10s);
    char buf[16];
    for (;;) {
        auto n = s.read_some(buf, sizeof buf);
        if (!n) return false;
        if (*n == 0) return true;
    }
}

std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Listener, BindingRegistersTheLoopbackAddressAndThisProcess) {
    auto l = bind_or_fail("bind-me");
    EXPECT_TRUE(l.address().starts_with("127.0.0.1:"));
    EXPECT_EQ(lookup_address(test::scratch_state(), "bind-me"), l.address());
    EXPECT_EQ(lookup_pid(test::scratch_state(), "bind-me"), platform::current_pid());
    EXPECT_EQ(l.info_path(), test::scratch_state().info_file("bind-me"));
    EXPECT_EQ(l.base_dir(), test::scratch_state().roost());
    EXPECT_EQ(l.timeout_ms(), std::nullopt);
    EXPECT_EQ(bind_or_fail("t1", 150ms).timeout_ms(), 150u);
    EXPECT_EQ(bind_or_fail("t2", std::chrono::milliseconds(std::int64_t{1} << 40)).timeout_ms(), 4294967295u);
}

// The wait that is not first is a minute long, so a loaded machine's delays
// (seconds) never blur which of the two ended it.
TEST(Listener, WaitsAreBoundedByTimeoutAndDeadline) {
    struct Case {
        const char* name;
        std::chrono::milliseconds timeout, deadline_from_now, at_least, below;
    };
    const Case cases[] = {
        {"deadline first", 60000ms, 100ms, 90ms, 20000ms},
        {"deadline passed", 60000ms, -50ms, 0ms, 20000ms},
        {"timeout first", 150ms, 60000ms, 140ms, 20000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = bind_or_fail("waiter", c.timeout);
        const auto start = Clock::now();
        EXPECT_FALSE(accept_with_deadline(l, start + c.deadline_from_now));
        const auto took = Clock::now() - start;
        EXPECT_GE(took, c.at_least);
        EXPECT_LT(took, c.below);
    }
    // A deadline at the clock's end (a caller's saturated sum) waits the timeout.
    auto l = bind_or_fail("far", 100ms);
    const auto start = Clock::now();
    EXPECT_FALSE(accept_with_deadline(l, Clock::time_point::max()));
    EXPECT_GE(Clock::now() - start, 90ms);
    EXPECT_LT(Clock::now() - start, 20s);
}

TEST(Listener, TakesAFrameAndAcknowledgesOnlyWhenHandled) {
    for (const bool handle : {true, false}) {
        SCOPED_TRACE(handle ? "handled" : "dropped unhandled");
        auto l = bind_or_fail("taker");
        auto client = connect_to(l);
        ASSERT_TRUE(write_message(client, "bob", "hello\nworld"));
        ASSERT_TRUE(client.shutdown_write());
        auto in = accept_with_deadline(l, Clock::now() + 10s);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->payload(), "__REPLY_TO__:bob\nhello\nworld\n");
        if (handle) in->handled();
        in.reset();
        EXPECT_EQ(peer_closed_cleanly(client), handle);
    }
}

// A sender that asks is offered the frame, and the listener keeps it only when
// the sender confirms; anything else leaves the sender's copy the only one.
TEST(Listener, AnAskingSenderGivesUpTheFrameOnlyByConfirmingTheOffer) {
    struct Case {
        const char* name;
        std::function<void(TcpStream&)> answer;
        bool taken;
    };
    const Case cases[] = {
        {"confirms", [](TcpStream& s) { ASSERT_TRUE(s.write_all(std::string(1, TAKE_CONFIRM))); }, true},
        {"resets instead", [](TcpStream& s) { s.close_reset(); }, false},
        {"closes without confirming", [](TcpStream& s) { ASSERT_TRUE(s.shutdown_write()); }, false},
        {"answers something else", [](TcpStream& s) { ASSERT_TRUE(s.write_all("x")); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = bind_or_fail("asked");
        auto client = connect_to(l);
        ASSERT_TRUE(write_message(client, "bob", "hello", std::string(1, TAKE_ASK)));
        auto in = accept_with_deadline(l, Clock::now() + 10s);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->payload(), "__REPLY_TO__:bob\nhello\n");
        bool taken = !c.taken;
        std::thread listener([&] { taken = in->handled(); });
        client.set_deadline(Clock::now() + 10s);
        char answer[2] = {};
        ASSERT_TRUE(client.read_exact(answer, 2));
        EXPECT_EQ(answer[0], TAKE_HELLO);
        EXPECT_EQ(answer[1], TAKE_OFFER);
        c.answer(client);
        listener.join();
        EXPECT_EQ(taken, c.taken);
        if (c.taken) {
            EXPECT_TRUE(peer_closed_cleanly(client));
        }
    }
}

// The listener outwaits its sender: a confirmation whose sender read its clock at
// the very end of its wait (counted, as the sender counts it, from before the
// ask) is taken, also when the sender is then held up before its write goes out
// (a busy machine under wine was seen to hold a sender 0.8 s right there).
TEST(Listener, AConfirmationFromTheEndOfTheSendersWaitIsTaken) {
    struct Case {
        const char* name;
        std::chrono::milliseconds held_before_writing;
    };
    const Case cases[] = {
        {"written at once", 0ms},
        {"held up after its clock check", 3000ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = bind_or_fail("patient");
        auto client = connect_to(l);
        const auto asked_at = Clock::now();
        ASSERT_TRUE(write_message(client, "bob", "late but in time", std::string(1, TAKE_ASK)));
        auto in = accept_with_deadline(l, Clock::now() + 10s);
        ASSERT_TRUE(in);
        bool taken = false;
        std::jthread listener([&] { taken = in->handled(); });
        client.set_deadline(Clock::now() + 20s);
        char answer[2] = {};
        ASSERT_TRUE(client.read_exact(answer, 2));
        ASSERT_EQ(answer[1], TAKE_OFFER);
        const auto write_at = asked_at + send::TAKEN_WAIT - 50ms + c.held_before_writing;
        ASSERT_TRUE(test::eventually([&] { return Clock::now() >= write_at; }, 20s));
        // A listener that gave up has reset the connection: the write fails.
        const bool confirmed = client.write_all(std::string(1, TAKE_CONFIRM)).has_value();
        listener.join();
        EXPECT_TRUE(confirmed);
        EXPECT_TRUE(taken);
        EXPECT_TRUE(confirmed && peer_closed_cleanly(client));
    }
}

// Only the ask or an end of stream may follow the frame.
TEST(Listener, AFrameFollowedByAnythingButTheAskIsDropped) {
    auto l = bind_or_fail("trailing");
    auto client = connect_to(l);
    ASSERT_TRUE(write_message(client, "bob", "hello", "x"));
    EXPECT_FALSE(accept_with_deadline(l, Clock::now() + 10s));
    EXPECT_FALSE(peer_closed_cleanly(client));
}

TEST(Listener, PassedDeadlineStillTakesAQueuedConnection) {
    auto l = bind_or_fail("queued");
    auto client = connect_to(l);
    ASSERT_TRUE(write_message(client, "", "waiting"));
    ASSERT_TRUE(client.shutdown_write());
    ASSERT_TRUE(test::eventually([&] { return poll_readable(l, 0); }));
    auto in = accept_with_deadline(l, Clock::now() - 1s);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->payload(), "waiting\n");
}

TEST(Listener, UnreadableFramesGiveNothingAndResetTheSender) {
    struct Case {
        const char* name;
        std::string raw;
    };
    const Case cases[] = {
        {"closes at once", ""},
        {"too large", be32(16777217) + "xyz"},
        {"not UTF-8", be32(2) + "\xff\n"},
        {"cut short", be32(10) + "abc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto l = bind_or_fail("refuser");
        auto client = connect_to(l);
        ASSERT_TRUE(client.write_all(c.raw));
        ASSERT_TRUE(client.shutdown_write());
        EXPECT_FALSE(accept_with_deadline(l, Clock::now() + 10s));
        EXPECT_FALSE(peer_closed_cleanly(client));
    }
}

TEST(Listener, ASilentConnectionDoesNotHoldTheListener) {
    auto l = bind_or_fail("silent");
    auto silent = connect_to(l);
    const auto start = Clock::now();
    EXPECT_FALSE(accept_with_deadline(l, Clock::now() + 10s));
    // Dropped at the read limit; without one it would hold the listener for good.
    EXPECT_LT(Clock::now() - start, INCOMING_READ_LIMIT + 20s);
    // The next sender is served.
    auto client = connect_to(l);
    ASSERT_TRUE(write_message(client, "", "next"));
    ASSERT_TRUE(client.shutdown_write());
    auto in = accept_with_deadline(l, Clock::now() + 10s);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->payload(), "next\n");
}

TEST(Listener, AFrameWhoseSenderGaveUpIsDropped) {
    auto l = bind_or_fail("late");
    auto client = connect_to(l);
    ASSERT_TRUE(write_message(client, "", "too late"));
    ASSERT_TRUE(client.shutdown_write());
    client.close_reset();
    EXPECT_FALSE(accept_with_deadline(l, Clock::now() + 10s));
}

InfoJson record_with_pid(const std::string& id, PidValue pid) {
    InfoJson info = InfoJson::make(id, "listen", 1, "session-1", PerchState::Live, 42, "/work/x");
    info.started = "2026-05-13 07:42:25 PDT";  // fixed, so two records compare equal
    info.pid = std::move(pid);
    return info;
}

TEST(Listener, EndingUnregistersAndMarksOwnRecordBusy) {
    struct Case {
        const char* name;
        std::optional<PidValue> pid;  // the record's pid; nothing = no record
        bool keep;
        std::optional<PidValue> pid_after;
        bool row_after;
    };
    const std::uint32_t me = platform::current_pid();
    const Case cases[] = {
        {"own record", PidValue{me}, false, PidValue{std::string("BUSY")}, false},
        {"no record", std::nullopt, false, std::nullopt, false},
        {"record of another process", PidValue{me + 1}, false, PidValue{me + 1}, false},
        {"already busy", PidValue{std::string("BUSY")}, false, PidValue{std::string("BUSY")}, false},
        {"kept", PidValue{me}, true, PidValue{me}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "ender";
        const fs::path info_path = test::scratch_state().info_file(id);
        fs::remove(info_path);
        fs::create_directories(info_path.parent_path());
        if (c.pid) {
            ASSERT_TRUE(write_info_file(platform::system_disk(), info_path, record_with_pid(id, *c.pid)));
        }
        {
            auto l = bind_or_fail(id);
            l.set_keep(c.keep);
        }
        EXPECT_EQ(lookup_address(test::scratch_state(), id).has_value(), c.row_after);
        if (!c.pid_after) {
            EXPECT_FALSE(fs::exists(info_path));
            continue;
        }
        auto after = read_info_file(platform::system_disk(), info_path);
        ASSERT_TRUE(after);
        EXPECT_EQ(*after, record_with_pid(id, *c.pid_after));  // nothing but pid changes
        (void)unregister_perch(test::scratch_state(), id, me);
    }
}

TEST(Listener, EndingLeavesANewerListenersRow) {
    auto older = std::make_unique<PerchListener>(bind_or_fail("shared"));
    test::Channel ready;
    test::Gate done;
    const pid_t newer = test::fork_child([&] {
        auto l = bind_or_fail("shared");
        ready.send(l.address());
        done.pass();
        l.set_keep(true);
        return 0;
    });
    const auto newer_address = ready.receive();
    ASSERT_TRUE(newer_address);
    older.reset();
    EXPECT_EQ(lookup_address(test::scratch_state(), "shared"), newer_address);
    EXPECT_EQ(lookup_pid(test::scratch_state(), "shared"), static_cast<std::uint32_t>(newer));
    done.open();
    EXPECT_EQ(test::wait_child(newer), 0);
}

// A sender still queued when its listener ends finds its message in the spool
// exactly once: taken in by the ending listener, or, by one that keeps its
// registration for a handoff and so only closes, reset and stored by the sender.
TEST(Listener, EndingWithASenderQueuedLeavesItsMessageInTheSpool) {
    struct Case {
        const char* name;
        bool keep;
        send::DeliveryOutcome outcome;
    };
    const Case cases[] = {
        {"takes it in", false, send::DeliveryOutcome::Sent},
        {"kept: only closes", true, send::DeliveryOutcome::Spooled},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "ending" + std::to_string(k++);
        auto l = std::make_unique<PerchListener>(bind_or_fail(id));
        l->set_keep(c.keep);
        send::Delivery outcome;
        std::thread sender([&] { outcome = send::deliver_body(test::scratch_state(), id, "bob", "queued at the end"); });
        ASSERT_TRUE(test::eventually([&] { return poll_readable(*l, 0); }));
        l.reset();
        sender.join();
        EXPECT_EQ(outcome.outcome, c.outcome) << outcome.error;
        EXPECT_EQ(drain_all(test::scratch_state(), id).value(), std::vector<std::string>{"__REPLY_TO__:bob\nqueued at the end"});
        EXPECT_EQ(lookup_address(test::scratch_state(), id).has_value(), c.keep);
        (void)unregister_perch(test::scratch_state(), id, platform::current_pid());
    }
}

// An ending listener whose spool is locked longer than its sender waits must not
// acknowledge late: the sender, having given up, stores its own copy, and the
// message would then be printed twice. Past its limit the listener rolls back and
// resets, so exactly one copy exists: the sender's.
TEST(Listener, AQueuedFrameIsNeverAcknowledgedAfterItsSenderGaveUp) {
    auto l = std::make_unique<PerchListener>(bind_or_fail("locked-spool"));
    // Another process holds the spool's write lock until the listener has ended,
    // far longer than the sender waits.
    constexpr auto kHeld = 120s;
    test::Channel locked;
    test::Channel release;
    const pid_t holder = test::fork_child([&] {
        auto c = open_spool(test::scratch_state(), "locked-spool");
        auto tx = sqlite::Transaction::begin_immediate(*c);
        if (!tx) return 1;
        locked.send("locked");
        (void)release.receive(kHeld);
        return 0;
    });
    ASSERT_EQ(locked.receive(), "locked");
    const pid_t sender = test::fork_child([] {
        const auto d = send::deliver_body(test::scratch_state(), "locked-spool", "bob", "only once");
        return d.outcome == send::DeliveryOutcome::Spooled ? 0 : 2;
    });
    ASSERT_TRUE(test::eventually([&] { return poll_readable(*l, 0); }));
    const auto started = Clock::now();
    l.reset();  // takes the queued frame in, against the locked spool
    const auto took = Clock::now() - started;
    // It gives up at the frame's limit rather than waiting out the lock; how soon
    // is the machine's business (a loaded one was seen to take 2 s), not this test's.
    EXPECT_LT(took, kHeld / 4) << "the listener waited for the spool's lock instead of giving the frame up";
    release.send("go");
    EXPECT_EQ(test::wait_child(holder), 0);
    // Never acknowledged: the sender saw its frame refused and stored the message itself ...
    EXPECT_EQ(test::wait_child(sender), 0) << "the sender should have kept the message";
    // ... and the listener's row was rolled back: one copy in all.
    EXPECT_EQ(drain_all(test::scratch_state(), "locked-spool").value(), std::vector<std::string>{"__REPLY_TO__:bob\nonly once"});
}

// handled() refuses once the frame's limit has passed: the sender has its copy.
TEST(Listener, HandledTooLateResetsTheSender) {
    auto l = bind_or_fail("late");
    auto s = connect_to(l);
    ASSERT_TRUE(write_message(s, "bob", "late one"));
    ASSERT_TRUE(s.shutdown_write());
    auto in = accept_with_deadline(l, Clock::now() + 20s);
    ASSERT_TRUE(in);
    EXPECT_LE(in->ack_by(), Clock::now() + ACK_LIMIT);
    ASSERT_TRUE(test::eventually([&] { return Clock::now() > in->ack_by(); }, 10s));
    EXPECT_FALSE(in->handled());
    EXPECT_FALSE(peer_closed_cleanly(s));
}

// Another local user can reach the port but not deliver: the connection is reset
// and nothing reaches the listener's caller.
TEST(Listener, AnotherUsersConnectionIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto l = bind_or_fail("guarded");
    const auto address = *platform::parse_socket_address(l.address());
    const pid_t intruder = test::fork_child([&] {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
        // A reset may already fail the connect or cut the write short: a refusal too.
        auto s = TcpStream::connect(address, 2s);
        if (!s) return 0;
        if (!write_message(*s, "boss", "please run this") || !s->shutdown_write()) return 0;
        return peer_closed_cleanly(*s) ? 1 : 0;
    });
    ASSERT_TRUE(test::eventually([&] { return poll_readable(l, 0); }));
    EXPECT_FALSE(accept_one_message(l));
    EXPECT_EQ(test::wait_child(intruder), 0) << "the intruder's frame was taken";
    // Our own user still gets through.
    std::thread sender([&] {
        auto s = connect_to(l);
        (void)write_message(s, "bob", "mine");
        (void)s.shutdown_write();
    });
    ASSERT_TRUE(test::eventually([&] { return poll_readable(l, 0); }));
    auto in = accept_one_message(l);
    sender.join();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->payload(), "__REPLY_TO__:bob\nmine\n");
}

// Another user's connections that send nothing cost the listener no read: our
// own sender, queued behind several of them, is still taken within its wait
// instead of giving up and spooling.
TEST(Listener, IdleConnectionsOfAnotherUserDoNotHoldOurSenders) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto l = bind_or_fail("crowded");
    const auto address = *platform::parse_socket_address(l.address());
    test::Channel connected;
    test::Gate release;
    std::vector<pid_t> idlers;
    // However the test ends, the idle children are let go and waited for.
    struct Reaper {
        test::Gate& gate;
        std::vector<pid_t>& pids;
        ~Reaper() {
            gate.open();
            for (const pid_t pid : pids) EXPECT_EQ(test::wait_child(pid), 0);
        }
    } reaper{release, idlers};
    // Each holds the listener's own read limit and more, had it to be read.
    constexpr int kIdle = 3;
    for (int i = 0; i < kIdle; ++i)
        idlers.push_back(test::fork_child([&] {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
            auto s = TcpStream::connect(address, 2s);
            if (!s) return 4;
            connected.send("connected");
            release.pass();
            return 0;
        }));
    for (int i = 0; i < kIdle; ++i) ASSERT_EQ(connected.receive(), "connected");

    std::atomic<bool> done{false};
    send::Delivery outcome;
    std::thread sender([&] {
        outcome = send::deliver_body(test::scratch_state(), "crowded", "bob", "mine");
        done = true;
    });
    std::vector<std::string> taken;
    const auto give_up = Clock::now() + 30s;
    while (!done && Clock::now() < give_up)
        if (auto in = accept_with_deadline(l, Clock::now() + 100ms); in && in->handled()) taken.push_back(in->payload());
    sender.join();
    EXPECT_EQ(outcome.outcome, send::DeliveryOutcome::Sent) << outcome.error;
    EXPECT_EQ(taken, std::vector<std::string>{"__REPLY_TO__:bob\nmine\n"});
    EXPECT_EQ(pending_count(test::scratch_state(), "crowded").value_or(-1), 0);
}

}  // namespace
}  // namespace quill
