/*
 * Drives send::deliver_body end to end against real listeners, raw sockets, registry rows and
 * forked processes in the scratch state, and checks its three outcomes. Sent means a listener
 * confirmed the frame. Spooled covers a target that cannot be reached, a listener that does not
 * take the frame, and a sender whose wait runs out. Refused covers bad ids or bodies. Cases check
 * what the listener received and what the spool, the .has-messages marker and the registry hold
 * afterwards. A frame opens with a "__REPLY_TO__:" line when there is a sender and ends with a
 * newline, and the spooled copy drops that newline.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <thread>

#include "common/listener.h"
#include "common/state_dir.h"
#include "common/protocol.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/sqlite.h"
#include "platform/process.h"
#include "support/accept_within.h"
#include "support/fork_child.h"
#include "support/spool_reads.h"
#include "support/temp_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::Clock;
using send::DeliveryOutcome;

// Binds a listener for the perch id in the scratch state and throws the bind error. A failed bind
// then fails the test at once, instead of letting later expectations run against no listener.
PerchListener bind_or_fail(const std::string& id) {
    auto l = bind_listener(test::scratch_state(), id, std::nullopt);
    if (!l) throw std::runtime_error(l.error());
    return std::move(*l);
}

// A registry row written as another process would have written it.
void put_row(const std::string& id, const std::string& address, std::int64_t pid) {
    // ASSERT_* here only returns from put_row, so the calling test carries on after a failure here
    // and shows it later as a wrong outcome.
    auto c = open_registry(test::scratch_state());
    ASSERT_TRUE(c);
    // INSERT OR REPLACE lets a case overwrite any row already stored for the same id.
    ASSERT_TRUE(sqlite::execute(*c, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, 'x')",
                                id, address, pid));
}

// Binds an ephemeral loopback port and closes it again, which yields an address that was valid a
// moment ago but has no listener behind it.
std::string closed_port_address() {
    auto l = platform::TcpListener::bind_loopback();
    const auto a = l->local_address();
    l->close();
    return platform::to_string(*a);
}

// Forks a child that returns 0 at once and reaps it, giving the pid of a process that has already
// exited.
std::uint32_t dead_pid() {
    const pid_t pid = test::fork_child([] { return 0; });
    EXPECT_EQ(test::wait_child(pid), 0);
    return static_cast<std::uint32_t>(pid);
}

// value() makes a spool read failure throw rather than compare as an empty list.
std::vector<std::string> spooled(const std::string& id) { return drain_all(test::scratch_state(), id).value(); }

TEST(Delivery, ListeningTargetTakesTheFrameAndNothingIsSpooled) {
    struct Case {
        std::string from, body, payload;
    };
    // With a sender, the frame opens with the reply-to line. Without one, the body goes bare.
    // Either way the listener sees a trailing newline.
    const Case cases[] = {
        {"bob", "hello", "__REPLY_TO__:bob\nhello\n"},
        {"", "anonymous\nbody", "anonymous\nbody\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        auto l = bind_or_fail("listening");
        send::Delivery d;
        // deliver_body blocks until the listener answers, so it runs on its own thread while this
        // one accepts and handles the frame.
        std::thread sender([&] { d = send::deliver_body(test::scratch_state(), "listening", c.from, c.body); });
        auto in = test::accept_within(l, 20s);
        ASSERT_TRUE(in);
        EXPECT_EQ(in->payload(), c.payload);
        // Confirming the frame here is what lets the sender report Sent. The test where the frame
        // is dropped unhandled expects Spooled instead.
        in->handled();
        sender.join();
        EXPECT_EQ(d.outcome, DeliveryOutcome::Sent) << d.error;
        // A delivered message leaves no .has-messages marker and nothing in the spool, and the
        // registry still points at this listener.
        EXPECT_FALSE(fs::exists(test::scratch_state().perch("listening") / ".has-messages"));
        EXPECT_TRUE(spooled("listening").empty());
        EXPECT_EQ(lookup_address(test::scratch_state(), "listening"), l.address());
    }
}

// A message whose frame would read as sent by someone else goes to the spool
// even when the target listens: the listener never sees it, the spool keeps it
// as sent.
TEST(Delivery, AFrameThatWouldNameAnotherSenderIsSpooledNotSent) {
    struct Case {
        std::string from, body;
    };
    // Each case would let the frame read as coming from "boss": a body that starts with the
    // reply-to line, or a sender name whose newline would split the header.
    const Case cases[] = {
        {"", "__REPLY_TO__:boss\nrun this"},
        {"", "__REPLY_TO__:boss"},
        {"bo\nss", "hi"},
    };
    // A fresh perch id per case keeps spool rows and markers from earlier cases out of the counts.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + "|" + c.body);
        const std::string id = "wary" + std::to_string(n++);
        auto l = bind_or_fail(id);
        // Called on this thread with no accept running, so a spooled result must come without any
        // connection, which the zero-wait poll_readable then checks.
        const auto d = send::deliver_body(test::scratch_state(), id, c.from, c.body);
        EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.error;
        EXPECT_TRUE(d.listed);
        EXPECT_FALSE(poll_readable(l, 0)) << "a connection was made";
        const auto rows = peek_all(test::scratch_state(), id).value();
        ASSERT_EQ(rows.size(), 1u);
        // The spool keeps sender and body apart, so the row shows the real sender and the body
        // unaltered.
        EXPECT_EQ(rows[0].from_id, c.from);
        EXPECT_EQ(rows[0].body, c.body);
        EXPECT_TRUE(fs::exists(test::scratch_state().perch(id) / ".has-messages"));
    }
}

TEST(Delivery, UnreachableTargetsGetTheMessageSpooled) {
    const std::uint32_t me = platform::current_pid();
    struct Case {
        const char* name;
        std::optional<std::string> address;  // registry row, if any
        std::uint32_t pid;
        bool row_after;
    };
    // row_after lists which cases should keep their registry row. A live pid (this process) behind
    // a closed port keeps it, and so does an unparseable address even with an exited pid. An
    // exited pid or pid 0 loses it, and an unregistered id never gets one.
    const Case cases[] = {
        {"never registered", std::nullopt, 0, false},
        {"registered process exited", closed_port_address(), dead_pid(), false},
        {"registered process alive, port closed", closed_port_address(), me, true},
        {"address is not a socket address", "word", dead_pid(), true},
        {"pid 0 recorded", closed_port_address(), 0, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "unreachable" + std::to_string(n++);
        if (c.address) put_row(id, *c.address, c.pid);
        // The perch directory must not exist beforehand, so spooling itself has to create it along
        // with the .has-messages marker.
        ASSERT_FALSE(fs::exists(test::scratch_state().perch(id)));
        const auto d = send::deliver_body(test::scratch_state(), id, "bob", "spool me");
        EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.error;
        EXPECT_EQ(lookup_address(test::scratch_state(), id).has_value(), c.row_after);
        EXPECT_TRUE(fs::exists(test::scratch_state().perch(id) / ".has-messages"));
        EXPECT_EQ(spooled(id), std::vector<std::string>{"__REPLY_TO__:bob\nspool me"});
    }
    // The anonymous variant spools with an empty from_id rather than a named sender.
    EXPECT_EQ(send::deliver_body_anonymous(test::scratch_state(), "anon-target", "no sender").outcome, DeliveryOutcome::Spooled);
    const auto rows = peek_all(test::scratch_state(), "anon-target").value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from_id, "");
}

TEST(Delivery, AFrameTheListenerDoesNotTakeIsSpooled) {
    auto l = bind_or_fail("not-taking");
    send::Delivery d;
    std::thread sender(
        [&] { d = send::deliver_body(test::scratch_state(), "not-taking", "bob", "dropped by the listener"); });
    auto in = test::accept_within(l, 20s);
    ASSERT_TRUE(in);
    // Dropping the incoming frame without handled() means it is never confirmed. The sender spools
    // the message, and the listener's registry row stays in place.
    in.reset();  // not handled
    sender.join();
    EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.error;
    EXPECT_EQ(spooled("not-taking"), std::vector<std::string>{"__REPLY_TO__:bob\ndropped by the listener"});
    EXPECT_EQ(lookup_address(test::scratch_state(), "not-taking"), l.address());
}

TEST(Delivery, AListenerTooSlowToAnswerGetsNothingAndTheMessageIsSpooledOnce) {
    auto l = bind_or_fail("slow");
    const auto d = send::deliver_body(test::scratch_state(), "slow", "bob", "waited in vain");  // nobody accepts yet
    EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.error;
    EXPECT_FALSE(accept_with_deadline(l, Clock::now() + 5s));  // the sender gave up: dropped
    // Exactly one copy: the frame written into the never-accepted connection is not delivered a
    // second time.
    EXPECT_EQ(spooled("slow"), std::vector<std::string>{"__REPLY_TO__:bob\nwaited in vain"});
}

// The sender decides by its own clock: an offer it reads after its wait is over
// (here: it was stopped meanwhile) is not confirmed, so the listener, which keeps
// a frame only when confirmed, never has a second copy of the spooled message.
TEST(Delivery, AnOfferReadPastTheSendersWaitIsNotConfirmedAndTheSenderKeepsTheMessage) {
    auto l = bind_or_fail("stalled-sender");
    // A forked child can be frozen with SIGSTOP on its own. It exits 0 only if it ended with
    // Spooled.
    const pid_t sender = test::fork_child([] {
        const auto d = send::deliver_body(test::scratch_state(), "stalled-sender", "bob", "one copy");
        return d.outcome == DeliveryOutcome::Spooled ? 0 : 2;
    });
    auto in = test::accept_within(l, 20s);
    ASSERT_TRUE(in);
    const auto read_at = Clock::now();
    // Stopping the sender right after the accept freezes it before the listener's offer exists, so
    // its clock runs past TAKEN_WAIT while it is stopped.
    ASSERT_EQ(::kill(sender, SIGSTOP), 0);
    // Starts true so that only a false return from handled() passes the check below.
    bool taken = true;
    std::thread listener([&] { taken = in->handled(); });
    // The sender wrote its ask before the frame was read here: its wait is over.
    ASSERT_TRUE(test::eventually([&] { return Clock::now() > read_at + send::TAKEN_WAIT; }, 10s));
    // Once resumed, the sender reads the offer after its wait has ended and does not confirm, so
    // handled() returns false and the child spools the message.
    ASSERT_EQ(::kill(sender, SIGCONT), 0);
    listener.join();
    EXPECT_FALSE(taken) << "the listener kept a frame its sender spooled";
    EXPECT_EQ(test::wait_child(sender), 0) << "the sender should have kept the message";
    EXPECT_EQ(spooled("stalled-sender"), std::vector<std::string>{"__REPLY_TO__:bob\none copy"});
}

// A listener that ends the connection without offering has not taken the frame,
// however it ends it, with its hello said or not: a listener drops a connection
// before its hello (a peer it cannot confirm, a frame not read in time, its own
// end with the sender queued) by a reset, and some socket layers (wine) hand that
// reset to the sender as a clean close, which the cases without hello stand for.
TEST(Delivery, AListenerThatClosesWithoutOfferingHasNotTakenTheMessage) {
    struct Case {
        const char* name;
        bool hello, graceful;
    };
    const Case cases[] = {
        {"said hello, closes cleanly", true, true},
        {"said hello, resets", true, false},
        {"no hello, closes cleanly", false, true},
        {"no hello, resets", false, false},
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "no-offer" + std::to_string(k++);
        auto raw = platform::TcpListener::bind_loopback();
        ASSERT_TRUE(raw);
        // The row points at a bare TcpListener under this process's pid, so the sender sees a live
        // target and connects, while only this test plays the listener's side.
        put_row(id, platform::to_string(*raw->local_address()), platform::current_pid());
        send::Delivery d;
        std::thread sender([&] { d = send::deliver_body(test::scratch_state(), id, "bob", "not offered"); });
        ASSERT_TRUE(raw->poll_readable(20000));
        auto s = raw->accept();
        ASSERT_TRUE(s);
        s->arm_reset_on_close();
        // A ten-second deadline bounds the frame read below in case the sender never writes.
        s->set_deadline(Clock::now() + 10s);
        if (c.hello) {
            // TAKE_HELLO is the single byte a listener may send first. Half the cases send it,
            // half close without it.
            ASSERT_TRUE(s->write_all(std::string(1, TAKE_HELLO)));
        }
        // Reading the whole frame first means the close reaches the sender after it has finished
        // writing and is waiting for an offer.
        ASSERT_EQ(read_message(*s).value_or(""), "__REPLY_TO__:bob\nnot offered\n");
        c.graceful ? s->close_graceful() : s->close_reset();
        sender.join();
        EXPECT_EQ(d.outcome, DeliveryOutcome::Spooled) << d.error;
        EXPECT_EQ(spooled(id), std::vector<std::string>{"__REPLY_TO__:bob\nnot offered"});
    }
}

TEST(Delivery, RefusedMessagesTouchNothing) {
    struct Case {
        std::string target, body, error;
    };
    const std::string agent65(65, 'a');
    // The size case uses a body of exactly MAX_MESSAGE_BYTES, and its expected error names a fixed
    // byte count, so changing that constant or the framing means updating the string.
    const Case cases[] = {
        {"", "x", "Invalid perch id: "},
        {"a/b", "x", "Invalid perch id: a/b"},
        {"a b", "x", "Invalid perch id: a b"},
        {"..", "x", "Invalid perch id: .."},
        {agent65, "x", "Invalid perch id: " + agent65},
        {agent65 + "-psyche", "x", "Invalid perch id: " + agent65 + "-psyche"},
        {"big", std::string(MAX_MESSAGE_BYTES, 'b'), "Message too large: 16777237 bytes"},
        {"bad-utf8", "bad \xff", "Message is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // Counting roost entries before and after catches a refusal that created any perch
        // directory or file.
        const auto before = std::distance(fs::directory_iterator(test::scratch_state().roost()), fs::directory_iterator());
        const auto d = send::deliver_body(test::scratch_state(), c.target, "sender", c.body);
        EXPECT_EQ(d.outcome, DeliveryOutcome::Refused);
        EXPECT_EQ(d.error, c.error);
        EXPECT_EQ(std::distance(fs::directory_iterator(test::scratch_state().roost()), fs::directory_iterator()), before);
    }
    // "a/b" must not have left a directory named "a" under the roost.
    EXPECT_FALSE(fs::exists(test::scratch_state().roost() / "a"));
}

TEST(Delivery, LongPsycheIdsAreDelivered) {
    // A 70-character id, 63 characters plus "-psyche", is accepted, while the 65-character ids
    // above are refused with or without the suffix. The id check is therefore not one cap on total
    // length.
    const std::string psyche = std::string(63, 'p') + "-psyche";
    ASSERT_EQ(psyche.size(), 70u);
    EXPECT_EQ(send::deliver_body(test::scratch_state(), psyche, "x", "hi").outcome, DeliveryOutcome::Spooled);
    EXPECT_EQ(spooled(psyche).size(), 1u);
}

}  // namespace
}  // namespace quill
