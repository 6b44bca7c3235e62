// The messaging commands as a user meets them: mistakes, ring and reply, list,
// whoami and stop.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/run_process.h"
#include "support/stream_process.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class MessagingE2E : public test::FreshHome {
protected:
    static test::RunResult q(std::vector<std::string> args, const std::string& input = {},
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return test::quill(std::move(args), input, env);
    }
    static bool registered(const std::string& id) { return test::registered(id); }
};

TEST_F(MessagingE2E, UserMistakesGiveOneLineAndExitOne) {
    ASSERT_EQ(q({"setup", "alice"}).exit_code, 0);
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string expect;
    };
    const Case cases[] = {
        {{"send", "../etc", "bob"}, "x", "invalid target id '../etc'"},
        {{"send", "alice", "b c"}, "x", "invalid sender id 'b c'"},
        {{"send", "nobody", "bob"}, "x", "no perch 'nobody'"},
        {{"send", "alice", "bob"}, "", "empty message body"},
        {{"send", "alice", "bob"}, "\n", "empty message body"},
        {{"poll", "a/b", "--once"}, "", "invalid perch id 'a/b'"},
        {{"setup", "a.b"}, "", "invalid perch id 'a.b'"},
        {{"stop", "ghost"}, "", "no perch 'ghost'"},
        {{"reply", "nobody", "alice"}, "x", "no perch 'nobody'"},
    };
    for (const auto& c : cases) {
        const auto r = q(c.args, c.input);
        EXPECT_EQ(r.exit_code, 1) << c.args[0] << " " << c.args[1];
        EXPECT_EQ(r.out, "") << c.args[0];
        EXPECT_TRUE(r.err.starts_with("quill: ")) << r.err;
        EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Nothing was created for the refused ids.
    EXPECT_FALSE(fs::exists(roost_dir() / "a.b"));
    EXPECT_FALSE(fs::exists(roost_dir() / "nobody"));
}

TEST_F(MessagingE2E, OversizedBodyIsRefusedNotLost) {
    ASSERT_EQ(q({"setup", "alice"}).exit_code, 0);
    const auto r = q({"send", "alice", "bob"}, std::string(16 * 1024 * 1024 + 10, 'x'));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("Message too large"), std::string::npos) << r.err;
    EXPECT_EQ(pending_count("alice", roost_dir()).value_or(-1), 0);
}

TEST_F(MessagingE2E, RingWaitsForTheReplyAndKeepsOtherMessages) {
    ASSERT_EQ(q({"setup", "alice"}).exit_code, 0);
    ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
    test::RunResult ring;
    std::thread asker([&] { ring = q({"ring", "bob", "alice"}, "what time is it?\n", {{"QUILL_RING_TIMEOUT", "60"}}); });
    // bob reads the question, then someone else and bob write to alice.
    const auto question = q({"poll", "bob", "--once"});
    EXPECT_EQ(question.out, "<EVENT type=\"msg\" from=\"alice\">what time is it?</EVENT>\n");
    ASSERT_TRUE(test::eventually([] { return registered("alice"); }));
    EXPECT_EQ(q({"send", "alice", "carol"}, "unrelated").exit_code, 0);
    EXPECT_EQ(q({"reply", "alice", "bob"}, "noon").exit_code, 0);
    asker.join();
    EXPECT_EQ(ring.exit_code, 0) << ring.err;
    EXPECT_EQ(ring.out, "<EVENT type=\"msg\" from=\"bob\">noon</EVENT>\n");
    // carol's message waits for alice's own poll.
    EXPECT_EQ(q({"poll", "alice", "--once"}).out, "<EVENT type=\"msg\" from=\"carol\">unrelated</EVENT>\n");
    EXPECT_FALSE(registered("alice"));
}

TEST_F(MessagingE2E, RingWithoutAReplyGivesUp) {
    ASSERT_EQ(q({"setup", "alice"}).exit_code, 0);
    ASSERT_EQ(q({"setup", "bob"}).exit_code, 0);
    const auto r = q({"ring", "bob", "alice"}, "anyone?", {{"QUILL_RING_TIMEOUT", "0.3"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("no reply from bob"), std::string::npos) << r.err;
    EXPECT_EQ(pending_count("bob", roost_dir()).value_or(-1), 1);  // the question still waits for bob
}

TEST_F(MessagingE2E, ReplyToSetsTheSenderLine) {
    ASSERT_EQ(q({"setup", "alice"}).exit_code, 0);
    EXPECT_EQ(q({"send", "alice", "bob", "--reply-to", "team"}, "ping").exit_code, 0);
    EXPECT_EQ(q({"poll", "alice", "--once"}).out, "<EVENT type=\"msg\" from=\"team\">ping</EVENT>\n");
}

TEST_F(MessagingE2E, ListWhoamiAndStop) {
    ASSERT_EQ(q({"setup", "alice"}, "", {{"QUILL_SESSION_ID", "session-a"}}).exit_code, 0);
    ASSERT_EQ(q({"setup", "bob"}, "", {{"QUILL_SESSION_ID", "session-b"}}).exit_code, 0);
    ASSERT_EQ(q({"stop", "bob"}).exit_code, 0);
    EXPECT_EQ(q({"list"}).out, "alice\tlistener\tonline\tpid=BUSY\nbob\tlistener\toffline\tpid=BUSY\n");
    EXPECT_EQ(q({"list", "--online"}).out, "alice\tlistener\tonline\tpid=BUSY\n");
    // The session's own perch is found by the session id its record carries.
    EXPECT_EQ(q({"whoami"}, "", {{"QUILL_SESSION_ID", "session-a"}}).out, "alice\n");
    EXPECT_EQ(q({"stop", "--all"}).exit_code, 0);
    EXPECT_EQ(q({"list", "--online"}).out, "");
}

}  // namespace
}  // namespace quill
