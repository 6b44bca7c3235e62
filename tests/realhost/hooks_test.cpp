// The plugin's hooks under the real host: what SessionStart exports reaches the
// session's shell, messages reach the model exactly once (PreToolUse through the
// JSON reply, UserPromptSubmit as plain text), and SessionEnd cleans up the
// session's perches. The request log of the scripted model is the evidence.
#include <signal.h>

#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "realhost/host.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"

namespace quill::realhost {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* SESSION = "7d444840-9dc0-11d1-b245-5ffdce74fad2";

class HooksThroughHost : public RealHostTest {
protected:
    void SetUp() override {
        RealHostTest::SetUp();
        if (IsSkipped()) return;
        make_plugin(plugin(), "1.10.6");
    }

    fs::path plugin() const { return root() / "plugin"; }

    test::RunResult session(const std::vector<std::string>& head, const std::string& prompt) {
        std::vector<std::string> args = head;
        args.insert(args.end(), {"--plugin-dir", plugin().string(), "--allowed-tools", "Bash", "--", prompt});
        return host(args);
    }

    // A tool call of the scripted model: one Bash command.
    static json bash(const std::string& when, const std::string& command, bool on_tool_result) {
        json rule{{"when", when}, {"tool", {{"name", "Bash"}, {"input", {{"command", command}, {"description", "step"}}}}},
                  {"once", true}};
        if (on_tool_result) rule["on_tool_result"] = true;
        return rule;
    }

    // The index of the first request that showed `text`, or -1.
    static int first_showing(const std::vector<json>& requests, const std::string& text) {
        for (std::size_t i = 0; i < requests.size(); ++i)
            if (count(shown_text(requests[i]), text) > 0) return static_cast<int>(i);
        return -1;
    }

    // The lines the SessionStart hooks of the session wrote for its shell.
    std::string env_files(const std::string& session_id) const {
        std::string all;
        const fs::path dir = home() / ".claude" / "session-env" / session_id;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir, ec)) all += test::slurp(e.path());
        return all;
    }
};

TEST_F(HooksThroughHost, SessionStartExportsAndAPendingMessageReachesTheModelOnceAfterTheNextToolCall) {
    // A listener of another session, recorded without a Claude parent: it is
    // listed in the session-resume context of every session of this user.
    ASSERT_TRUE(ensure_dir(roost::perch_dir("carol")).has_value());
    auto carol = InfoJson::make("carol", "listen", 0, "another-session", PerchState::Listener, std::nullopt, std::nullopt);
    carol.pid = std::string("BUSY");
    ASSERT_TRUE(write_info_file(roost::info_file("carol"), carol));
    test::spit(roost::ready_file("carol"), "");

    start_model(json::array({
        // 1: the session registers its perch with the exported executable.
        bash("START", R"("$QUILL" setup alice && echo "SETUP-DONE session=$QUILL_SESSION_ID live=$LIVE")", false),
        // 2: a message for the session's perch arrives (into its spool).
        bash("SETUP-DONE", R"(printf 'MSG-%s' PRE-TOOL | "$QUILL" send alice bob && echo SENT-ONE)", true),
        // 3: the next tool call; its PreToolUse hook hands the message over.
        bash("SENT-ONE", "echo THIRD-CALL", true),
        {{"when", "THIRD-CALL"}, {"reply", "FINISHED"}},
    }));
    const auto r = session({"-p", "--session-id", SESSION}, "START");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "FINISHED\n");

    // SessionStart appended the exports to the session's environment file, and the
    // session's shell ran with them.
    const std::string exe = (plugin() / "quill").string();
    const auto exports = env_files(SESSION);
    EXPECT_NE(exports.find("export QUILL=\"" + exe + "\"\n"), std::string::npos) << exports;
    EXPECT_NE(exports.find("export LIVE=\"" + exe + " live\"\n"), std::string::npos) << exports;
    EXPECT_NE(exports.find("export QUILL_SESSION_ID=\"" + std::string(SESSION) + "\"\n"), std::string::npos) << exports;

    const auto requests = model().requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(first_showing(requests, "SETUP-DONE session=" + std::string(SESSION) + " live=" + exe + " live"), 1);
    // The perch the session made carries the session's id.
    const auto alice = read_info_file(roost::info_file("alice"));
    ASSERT_TRUE(alice);
    EXPECT_EQ(alice->session_id, SESSION);

    // The session-resume context reached the model with the start.
    EXPECT_EQ(first_showing(requests, "SessionStart:startup hook success: <quill-active-perch id=\"carol\""), 0)
        << shown_text(requests[0]);

    // The message sent during the second tool call was shown with the result of the
    // third, as the PreToolUse hook's additional context, and never again.
    EXPECT_EQ(first_showing(requests, "MSG-PRE-TOOL"), 3);
    EXPECT_EQ(count(shown_text(requests[3]), "MSG-PRE-TOOL"), 1u);
    EXPECT_EQ(count(shown_text(requests[3]), "PreToolUse:Bash hook additional context: <quill_messages>"), 1u)
        << shown_text(requests[3]);
    EXPECT_EQ(pending_count("alice", roost_dir()).value_or(-1), 0);
}

TEST_F(HooksThroughHost, PromptCarriesThePendingMessageOnceAndSessionEndSoftStopsThePerch) {
    start_model(json::array({{{"when", "THE-PROMPT"}, {"reply", "ANSWERED"}}}));
    // The session's perch, made earlier in the session's shell; a message waits in its spool.
    ASSERT_EQ(test::quill({"setup", "alice"}, {}, {{"QUILL_SESSION_ID", SESSION}}).exit_code, 0);
    ASSERT_EQ(test::quill({"send", "alice", "bob"}, "MSG-BEFORE-PROMPT").exit_code, 0);
    ASSERT_EQ(pending_count("alice", roost_dir()).value_or(-1), 1);

    const auto r = session({"-p", "--session-id", SESSION}, "THE-PROMPT");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "ANSWERED\n");
    const auto requests = model().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto shown = shown_text(requests[0]);
    EXPECT_EQ(count(shown, "MSG-BEFORE-PROMPT"), 1u) << shown;
    EXPECT_EQ(count(shown, "UserPromptSubmit hook success: <quill_messages>"), 1u) << shown;
    EXPECT_EQ(pending_count("alice", roost_dir()).value_or(-1), 0);

    // SessionEnd soft-stopped the session's perch: no presence, the record kept.
    EXPECT_FALSE(fs::exists(roost::ready_file("alice")));
    EXPECT_TRUE(fs::exists(roost::info_file("alice")));
}

TEST_F(HooksThroughHost, SessionEndEndsTheSessionsListener) {
    start_model(json::array({{{"when", "HELLO"}, {"reply", "HI"}}}));
    test::StreamProcess listener({QUILL_BIN, "poll", "dave", "listen"}, {{"QUILL_SESSION_ID", SESSION}});
    ASSERT_TRUE(test::eventually([] { return test::registered("dave"); }, 60s)) << listener.err();
    // Another session's listener is left alone.
    test::StreamProcess other({QUILL_BIN, "poll", "erin", "listen"}, {{"QUILL_SESSION_ID", "another-session"}});
    ASSERT_TRUE(test::eventually([] { return test::registered("erin"); }, 60s)) << other.err();

    const auto r = session({"-p", "--session-id", SESSION}, "HELLO");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_TRUE(listener.wait(60s).has_value()) << "the session's listener still runs\n" << listener.err();
    EXPECT_FALSE(fs::exists(roost::ready_file("dave")));
    EXPECT_TRUE(fs::exists(roost::info_file("dave")));
    EXPECT_TRUE(test::registered("erin"));
    EXPECT_TRUE(fs::exists(roost::ready_file("erin")));
}

}  // namespace
}  // namespace quill::realhost
