// The promise across processes: a message is never lost and never handed out
// twice, whoever writes, drains, listens, ends or dies at the same moment.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "common/listener.h"
#include "common/state_dir.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/spool_hint.h"
#include "common/sqlite.h"
#include "common/time.h"
#include "support/accept_within.h"
#include "support/fork_child.h"
#include "support/temp_home.h"
#include "support/spool_reads.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Clock;
using send::DeliveryOutcome;

// Gives each line without its newline; a file that cannot be opened yields an empty vector,
// because the stream simply fails.
std::vector<std::string> lines_of(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Connections that a listener on `port` holds or has queued: its side is
// established, or half-closed by a sender that has written everything.
int established_to(std::uint16_t port) {
    // Only the kernel's IPv4 table is read, so IPv6 connections are not counted.
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // header
    int n = 0;
    char want[8];
    // The local-address column ends in a colon and four uppercase hex digits, so port 8080 is
    // matched as ":1F90".
    std::snprintf(want, sizeof want, ":%04X", port);
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        // The columns are slot, local address, remote address and hex state; anything after the
        // state is not read.
        fields >> slot >> local >> remote >> state;
        // Matching the local column counts the listener's side of each connection. The senders'
        // own sockets carry this port only in their remote column.
        if (local.ends_with(want) && (state == "01" || state == "08")) ++n;
    }
    return n;
}

// Gets the port from a listener's printed address, so established_to can look it up.
std::uint16_t port_of(const std::string& address) { return platform::parse_socket_address(address)->port; }

// Each of 16 forked writers waits on one gate so all start together. Each spools 25 messages to
// one target and registers once at i == 0, and returns its failure count, which must come back as
// 0. All 400 rows must then exist with distinct bodies, and each writer's registry entry must hold
// its own address.
TEST(FabricProcesses, SixteenWritersIntoOneFreshSpoolLoseNothing) {
    const StateDir base = StateDir::at(test::make_temp_dir());
    constexpr int kWriters = 16, kEach = 25;
    test::Gate start;
    std::vector<pid_t> children;
    for (int w = 0; w < kWriters; ++w)
        children.push_back(test::fork_child([&, w] {
            start.pass();
            int failures = 0;
            for (int i = 0; i < kEach; ++i) {
                const std::string body = "w" + std::to_string(w) + "-" + std::to_string(i);
                if (!spool_message(base, "target", "w" + std::to_string(w), body)) ++failures;
                // Each writer also registers itself into one fresh registry.
                if (i == 0 && !register_perch(base, "writer" + std::to_string(w), "127.0.0.1:" + std::to_string(w + 1)))
                    ++failures;
            }
            return failures;
        }));
    start.open();
    for (const pid_t c : children) EXPECT_EQ(test::wait_child(c), 0);

    const auto rows = peek_all(base, "target").value();
    std::set<std::string> bodies;
    for (const auto& r : rows) bodies.insert(r.body);
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(kWriters * kEach));
    EXPECT_EQ(bodies.size(), static_cast<std::size_t>(kWriters * kEach));
    for (int w = 0; w < kWriters; ++w)
        EXPECT_EQ(lookup_address(base, "writer" + std::to_string(w)), "127.0.0.1:" + std::to_string(w + 1));
}

// All 2000 rows are committed in one immediate transaction before any reader starts, so the
// readers race only each other, never the writer.
TEST(FabricProcesses, ConcurrentDrainsHandOutEachRowExactlyOnce) {
    const fs::path dir = test::make_temp_dir();
    const StateDir base = StateDir::at(dir);
    constexpr int kRows = 2000;
    {
        auto c = open_spool(base, "shared");
        ASSERT_TRUE(c);
        auto tx = sqlite::Transaction::begin_immediate(*c);
        for (int i = 0; i < kRows; ++i)
            ASSERT_TRUE(sqlite::execute(*c, "INSERT INTO messages (from_id, body, created_at) VALUES ('', ?1, 0)",
                                        "m" + std::to_string(i)));
        ASSERT_TRUE(tx->commit());
    }
    // Three readers as `poll`, a one-shot poll and a hook would read, all at once;
    // each writes what it was handed, one text per line.
    enum class Way { DrainOne, DrainOneNonDeferred, PeekThenMark };
    // Each reader writes to a file named after it, which the parent later reads back with
    // lines_of.
    const std::pair<const char*, Way> readers[] = {
        {"drain_one", Way::DrainOne},
        {"drain_one_non_deferred", Way::DrainOneNonDeferred},
        {"peek_then_mark", Way::PeekThenMark},
    };
    test::Gate start;
    std::vector<pid_t> children;
    for (const auto& [name, way] : readers) {
        const fs::path out_path = dir / name;
        children.push_back(test::fork_child([&, way, out_path] {
            std::ofstream out(out_path);
            start.pass();
            for (;;) {
                // Peeks everything and tries to claim at most the first 7 ids. Only the ids that
                // mark_delivered reports as claimed are written, so a row another reader took
                // between the peek and the mark is not counted twice.
                if (way == Way::PeekThenMark) {
                    auto rows = peek_all(base, "shared");
                    // The codes 2, 3 and 4 tell which call failed; 0 means the spool was found
                    // empty.
                    if (!rows) return 2;
                    if (rows->empty()) return 0;
                    std::vector<std::int64_t> ids;
                    for (std::size_t i = 0; i < rows->size() && i < 7; ++i) ids.push_back((*rows)[i].id);
                    auto claimed = mark_delivered(base, "shared", ids);
                    if (!claimed) return 3;
                    for (const auto id : *claimed)
                        for (const auto& r : *rows)
                            if (r.id == id) out << r.body << "\n";
                } else {
                    auto text = way == Way::DrainOne ? drain_one(base, "shared")
                                                     : drain_one_non_deferred(base, "shared");
                    if (!text) return 4;
                    // The result is an optional inside an optional: an empty outer value is an
                    // error, and an empty inner value means no row is left.
                    if (!*text) return 0;
                    out << **text << "\n";
                }
                out.flush();
            }
        }));
    }
    start.open();
    // Allows 120 seconds, since the three children between them make up to 2000 separate claims.
    for (const pid_t c : children) EXPECT_EQ(test::wait_child(c, 120s), 0);

    std::multiset<std::string> handed;
    for (const auto& [name, way] : readers) {
        const auto got = lines_of(dir / name);
        handed.insert(got.begin(), got.end());
        // Each reader must get at least one row, so the run really mixes the three ways instead of
        // one reader taking everything.
        EXPECT_FALSE(got.empty()) << name << " was never handed a row";
    }
    EXPECT_EQ(handed.size(), static_cast<std::size_t>(kRows));  // none twice...
    std::set<std::string> distinct(handed.begin(), handed.end());
    EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kRows));  // ...and none lost
    // Zero pending confirms that no row was left behind undelivered.
    EXPECT_EQ(pending_count(base, "shared").value(), 0);
}

TEST(FabricProcesses, AListenerEndingWithQueuedSendersLosesNone) {
    constexpr int kSenders = 8;
    test::Channel listener_says;
    test::Gate end_listening;
    const pid_t listener = test::fork_child([&] {
        // The listener publishes its address and then blocks on the gate without ever calling
        // accept, so every sender's connection stays in the backlog.
        auto l = bind_listener(test::scratch_state(), "queue-end", std::nullopt);
        if (!l) return 2;
        listener_says.send(l->address());
        end_listening.pass();  // never accepts: every sender waits in the queue
        return 0;
    });
    const auto address = listener_says.receive();
    ASSERT_TRUE(address);

    test::Channel outcomes;
    std::vector<pid_t> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.push_back(test::fork_child([&, i] {
            const auto d =
                send::deliver_body(test::scratch_state(), "queue-end", "s" + std::to_string(i), "m" + std::to_string(i));
            // The outcome travels as its integer value, because the channel carries strings.
            outcomes.send(std::to_string(static_cast<int>(d.outcome)));
            return 0;
        }));
    // Usually every sender is queued by now; if one is slower, it finds the row gone
    // or the socket closed, and spools the message itself. Either way none is lost.
    EXPECT_TRUE(test::eventually([&] { return established_to(port_of(*address)) >= kSenders; }, 30s));
    end_listening.open();
    EXPECT_EQ(test::wait_child(listener), 0);
    for (const pid_t s : senders) EXPECT_EQ(test::wait_child(s), 0);

    for (int i = 0; i < kSenders; ++i) {
        const auto o = outcomes.receive();
        ASSERT_TRUE(o);
        EXPECT_TRUE(*o == std::to_string(static_cast<int>(DeliveryOutcome::Sent)) ||
                    *o == std::to_string(static_cast<int>(DeliveryOutcome::Spooled)))
            << *o;
    }
    // Each stored message has a reply-to line in front: sender s3 with body m3 is stored as
    // "__REPLY_TO__:s3\nm3". Whether a message reached the listener or was spooled by its sender,
    // it must appear here exactly once.
    const auto drained = drain_all(test::scratch_state(), "queue-end").value();
    const std::multiset<std::string> stored(drained.begin(), drained.end());
    std::multiset<std::string> expected;
    for (int i = 0; i < kSenders; ++i)
        expected.insert("__REPLY_TO__:s" + std::to_string(i) + "\nm" + std::to_string(i));
    EXPECT_EQ(stored, expected);
    // Once the listener has ended, its registry row must be gone.
    EXPECT_EQ(lookup_address(test::scratch_state(), "queue-end"), std::nullopt);
}

// SIGKILL gives the listener no chance to clean up, so its row is still registered when the send
// starts. deliver_body must still end in Spooled, prune the row, and leave the message, with its
// reply-to prefix, in the spool.
TEST(FabricProcesses, AKilledListenersRowIsPrunedAndTheMessageSpooled) {
    test::Channel ready;
    const pid_t listener = test::fork_child([&] {
        auto l = bind_listener(test::scratch_state(), "killed", std::nullopt);
        if (!l) return 2;
        ready.send(l->address());
        ::pause();
        return 0;
    });
    ASSERT_TRUE(ready.receive());
    // Before the kill, the row records the listener's pid.
    EXPECT_EQ(lookup_pid(test::scratch_state(), "killed"), static_cast<std::uint32_t>(listener));
    ::kill(listener, SIGKILL);
    // wait_child reports a signal death as 128 plus the signal number.
    EXPECT_EQ(test::wait_child(listener), 128 + SIGKILL);

    const auto d = send::deliver_body(test::scratch_state(), "killed", "bob", "after death");
    EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.error;
    EXPECT_EQ(lookup_address(test::scratch_state(), "killed"), std::nullopt);
    EXPECT_EQ(drain_all(test::scratch_state(), "killed").value(), std::vector<std::string>{"__REPLY_TO__:bob\nafter death"});
}

// A hook that trusts the nothing-waiting hint, with senders storing meanwhile,
// some of them older ones that know nothing of the hint: once the senders are
// done, the hook's next look finds every message, and each is handed out once.
TEST(FabricProcesses, TheNothingWaitingHintNeverHidesAStoredMessage) {
    const StateDir base = StateDir::at(test::make_temp_dir());
    // The target's roost folder, where the nothing-waiting hint file lives.
    const fs::path folder = base.roost() / "target";
    ASSERT_TRUE(open_spool(base, "target"));
    const fs::path handed = base.root() / "handed";
    const fs::path senders_done = base.root() / "senders-done";
    const fs::path new_done = base.root() / "new-senders-done";
    constexpr int kSenders = 4, kEach = 40, kTail = 5;
    test::Gate start;

    // The hook looks again and again until senders_done exists, then once more. That last look
    // catches stores made between its previous look and the flag.
    const pid_t hook = test::fork_child([&] {
        start.pass();
        std::ofstream out(handed);
        // One hook run: the hint, else the spool, as before every tool call.
        const auto look = [&] {
            // While the hint says nothing is waiting, the look does not open the spool at all;
            // that shortcut is what this test checks.
            if (spool_hint::nothing_waiting(base.disk(), folder)) return;
            auto spool = Spool::open(base, "target");
            if (!spool) return;
            const auto waiting = spool->pending_count(Waiting::All);
            if (!waiting) return;
            // Finding zero pending, the look writes the hint; a failure to write it is ignored and
            // only means the next look opens the spool again.
            if (*waiting == 0) {
                (void)spool->note_nothing_waiting();
                return;
            }
            const auto rows = spool->peek_all();
            if (!rows) return;
            std::vector<std::int64_t> ids;
            for (const auto& row : *rows) ids.push_back(row.id);
            // Only rows that this claim reports are written out, so the count below checks each
            // row is handed out once.
            const auto claimed = spool->mark_delivered(ids);
            if (!claimed) return;
            for (const auto& row : *rows)
                if (std::ranges::find(*claimed, row.id) != claimed->end()) out << row.body << '\n';
            out.flush();
        };
        while (!fs::exists(senders_done)) look();
        look();
        return 0;
    });
    std::vector<pid_t> senders;
    for (int w = 0; w < kSenders; ++w)
        senders.push_back(test::fork_child([&, w] {
            start.pass();
            int failures = 0;
            // An older sender: a plain insert, the hint left where it is.
            const auto store_as_older = [&](const std::string& body) {
                auto raw = open_spool(base, "target");
                if (!raw || !sqlite::execute(*raw,
                                             "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                             "VALUES (?1, ?2, ?3, 0, 0)",
                                             "old", body, now_epoch_secs()))
                    ++failures;
            };
            for (int i = 0; i < kEach; ++i) {
                const std::string body = "w" + std::to_string(w) + "-" + std::to_string(i);
                // Odd-numbered writers act as older senders and even-numbered ones as newer, so
                // with four senders, w0 and w2 are newer and w1 and w3 older.
                if (w % 2 != 0) {
                    store_as_older(body);
                } else if (!spool_message(base, "target", "new", body)) {
                    ++failures;
                }
            }
            if (w % 2 == 0) return failures;
            // The last stores come from older senders alone, each once the hook
            // has noted nothing waiting: no newer store withdraws that hint.
            if (!test::eventually([&] { return fs::exists(new_done); })) return 100;
            for (int i = 0; i < kTail; ++i) {
                // Each tail store waits until the hint file exists, so it lands behind a hint that
                // says nothing is waiting. The codes 100 and 101 tell which wait timed out.
                if (!test::eventually([&] { return fs::exists(spool_hint::hint_file(folder)); })) return 101;
                store_as_older("w" + std::to_string(w) + "-tail-" + std::to_string(i));
            }
            return failures;
        }));
    start.open();
    // Order matters: newer senders end, then new_done is written, then older senders end, then
    // senders_done releases the hook for its final look.
    for (int w = 0; w < kSenders; w += 2) EXPECT_EQ(test::wait_child(senders[static_cast<std::size_t>(w)]), 0);
    std::ofstream(new_done).put('\n');
    for (int w = 1; w < kSenders; w += 2) EXPECT_EQ(test::wait_child(senders[static_cast<std::size_t>(w)]), 0);
    std::ofstream(senders_done).put('\n');
    EXPECT_EQ(test::wait_child(hook), 0);

    const auto lines = lines_of(handed);
    const std::set<std::string> bodies(lines.begin(), lines.end());
    // With 4 senders of 40 each plus 2 older senders of 5 tail stores each, 160 + 10 = 170 lines
    // are expected.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(kSenders * kEach + kSenders / 2 * kTail))
        << "a message stayed behind the hint";
    // A duplicate line would make the set smaller than the line count.
    EXPECT_EQ(bodies.size(), lines.size()) << "a message was handed out twice";
}

// In both cases the listener accepts the frame. The dying listener then blocks and is killed
// before calling handled(), so the sender must spool the message itself, leaving one row. The
// other listener handles it, so the outcome is Sent with nothing spooled.
TEST(FabricProcesses, AListenerThatDiesBeforeHandlingAFrameLeavesItWithTheSender) {
    struct Case {
        const char* name;
        bool dies;
        DeliveryOutcome outcome;
        std::size_t spooled;
    };
    const Case cases[] = {
        {"killed after reading, before handling", true, DeliveryOutcome::Spooled, 1},
        {"handled", false, DeliveryOutcome::Sent, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = c.dies ? "dies-holding" : "handles";
        test::Channel events;
        const pid_t listener = test::fork_child([&] {
            auto l = bind_listener(test::scratch_state(), id, std::nullopt);
            if (!l) return 2;
            events.send("ready");
            auto in = test::accept_within(*l, 60s);
            if (!in) return 3;
            events.send("accepted");
            if (c.dies) ::pause();
            in->handled();
            l->set_keep(true);
            return 0;
        });
        ASSERT_EQ(events.receive(), "ready");
        send::Delivery d;
        // The delivery runs on a thread so the parent can wait for "accepted" and kill the
        // listener while the sender is still waiting on it.
        std::thread sender([&] { d = send::deliver_body(test::scratch_state(), id, "bob", "in flight"); });
        EXPECT_EQ(events.receive(), "accepted");
        if (c.dies) ::kill(listener, SIGKILL);
        sender.join();
        (void)test::wait_child(listener);
        EXPECT_EQ(d.outcome, c.outcome) << d.error;
        EXPECT_EQ(drain_all(test::scratch_state(), id)->size(), c.spooled);
    }
}

}  // namespace
}  // namespace quill
