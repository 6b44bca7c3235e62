// The plugin's hooks under the real host: what SessionStart exports reaches the
// session's shell, messages reach the model exactly once (PreToolUse through the
// JSON reply, UserPromptSubmit as plain text), and SessionEnd cleans up the
// session's perches, except at /clear, where the session goes on. The request log
// of the scripted model is the evidence.
#include <signal.h>

#include <cctype>
#include <fstream>

#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "realhost/host.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/spool_reads.h"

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

    // `claude -p --resume <session> <command>` as the session's own Claude process:
    // its pid is known before it starts, so the agent's perch can record it as
    // its session's process, as a perch made from inside that session does. The
    // record is made live in its listener's place; the run's exit code.
    std::optional<int> resume_as_the_agents_process(const std::string& session, const std::string& command) {
        test::StreamProcess run({"/bin/sh", "-c", "cd \"$0\" && kill -STOP $$ && exec \"$@\"", project().string(),
                                 claude().string(), "-p", "--resume", session, "--plugin-dir", plugin().string(), "--",
                                 command});
        const auto stopped = [&] {
            std::ifstream stat("/proc/" + std::to_string(run.pid()) + "/stat");
            std::string text;
            std::getline(stat, text);
            const auto close = text.rfind(')');
            return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'T';
        };
        if (!test::eventually(stopped, 30s)) {
            ADD_FAILURE() << "the gate did not stop";
            return std::nullopt;
        }
        auto record = read_info_file(platform::system_disk(), state().info_file("alice"));
        if (!record) {
            ADD_FAILURE() << "no perch record";
            return std::nullopt;
        }
        record->state = PerchState::Live;
        record->parent_pid = static_cast<std::uint32_t>(run.pid());
        EXPECT_TRUE(write_info_file(platform::system_disk(), state().info_file("alice"), *record));
        run.signal(SIGCONT);
        auto code = run.wait(2min);
        if (code != 0) ADD_FAILURE() << "exit " << code.value_or(-1) << "\n" << run.err();
        return code;
    }

    // What a hook showed a session, as the host recorded it in the session's
    // transcript; empty when it recorded none.
    std::string hook_output_of(const std::string& session_id, const std::string& hook_name) const {
        std::string folder = project().string();
        for (char& c : folder)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '-';
        std::ifstream in(home() / ".claude" / "projects" / folder / (session_id + ".jsonl"));
        for (std::string line; std::getline(in, line);) {
            const auto entry = json::parse(line, nullptr, false);
            if (!entry.is_object() || !entry.contains("attachment")) continue;
            const auto& a = entry["attachment"];
            if (a.is_object() && a.value("hookName", "") == hook_name) return a.value("content", "");
        }
        return {};
    }

    // The requests the agent's psyche perch holds, in order.
    std::vector<std::string> psyche_requests() const {
        std::vector<std::string> out;
        if (const auto rows = peek_all(state(), "alice-psyche"))
            for (const auto& row : *rows) out.push_back(row.from_id + ": " + row.body);
        return out;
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
    ASSERT_TRUE(ensure_dir(state().perch("carol")).has_value());
    auto carol = InfoJson::make("carol", "listen", 0, "another-session", PerchState::Listener, std::nullopt, std::nullopt);
    carol.pid = std::string("BUSY");
    ASSERT_TRUE(write_info_file(platform::system_disk(), state().info_file("carol"), carol));
    test::spit(state().ready_file("carol"), "");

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
    const auto alice = read_info_file(platform::system_disk(), state().info_file("alice"));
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
    EXPECT_EQ(pending_count(state(), "alice").value_or(-1), 0);
}

TEST_F(HooksThroughHost, PromptCarriesThePendingMessageOnceAndSessionEndSoftStopsThePerch) {
    start_model(json::array({{{"when", "THE-PROMPT"}, {"reply", "ANSWERED"}}}));
    // The session's perch, made earlier in the session's shell; a message waits in its spool.
    ASSERT_EQ(test::quill({"setup", "alice"}, {}, {{"QUILL_SESSION_ID", SESSION}}).exit_code, 0);
    ASSERT_EQ(test::quill({"send", "alice", "bob"}, "MSG-BEFORE-PROMPT").exit_code, 0);
    ASSERT_EQ(pending_count(state(), "alice").value_or(-1), 1);

    const auto r = session({"-p", "--session-id", SESSION}, "THE-PROMPT");
    ASSERT_EQ(r.exit_code, 0) << describe(r);
    EXPECT_EQ(r.out, "ANSWERED\n");
    const auto requests = model().requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto shown = shown_text(requests[0]);
    EXPECT_EQ(count(shown, "MSG-BEFORE-PROMPT"), 1u) << shown;
    EXPECT_EQ(count(shown, "UserPromptSubmit hook success: <quill_messages>"), 1u) << shown;
    EXPECT_EQ(pending_count(state(), "alice").value_or(-1), 0);

    // SessionEnd soft-stopped the session's perch: no presence, the record kept.
    EXPECT_FALSE(fs::exists(state().ready_file("alice")));
    EXPECT_TRUE(fs::exists(state().info_file("alice")));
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
    EXPECT_FALSE(fs::exists(state().ready_file("dave")));
    EXPECT_TRUE(fs::exists(state().info_file("dave")));
    EXPECT_TRUE(test::registered("erin"));
    EXPECT_TRUE(fs::exists(state().ready_file("erin")));
}

// At /clear the host ends the old session (SessionEnd, reason "clear") and starts
// the next one (SessionStart, source "clear") in the same process. The live
// agent's perch and listener outlive the end; the start points the record at the
// new session and asks the psyche for an echo commune of the old one.
TEST_F(HooksThroughHost, ClearKeepsTheAgentsPerchAndHandsTheOldSessionToItsPsyche) {
    start_model(json::array({{{"when", "HELLO"}, {"reply", "HI"}}}));
    ASSERT_EQ(session({"-p", "--session-id", SESSION}, "HELLO").exit_code, 0);
    test::StreamProcess listener({QUILL_BIN, "poll", "alice", "listen"}, {{"QUILL_SESSION_ID", SESSION}});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }, 60s)) << listener.err();

    ASSERT_EQ(resume_as_the_agents_process(SESSION, "/clear"), 0);
    EXPECT_EQ(psyche_requests(), (std::vector<std::string>{"alice: FIRE_ECHO_COMMUNE_NOW prior_session=" +
                                                           std::string(SESSION) + " forward_to_self=true source=clear"}));
    // The record follows the session the host started after the clear.
    const auto alice = read_info_file(platform::system_disk(), state().info_file("alice"));
    ASSERT_TRUE(alice);
    EXPECT_NE(alice->session_id, SESSION);
    EXPECT_TRUE(fs::exists(home() / ".claude" / "session-env" / alice->session_id)) << alice->session_id;
    // The new session was shown the re-orientation block, not the ordinary resume notice.
    const auto shown = hook_output_of(alice->session_id, "SessionStart:clear");
    EXPECT_TRUE(shown.starts_with("<veyloom-reorientation id=\"alice\" live=\"true\">\n")) << shown;
    EXPECT_EQ(shown.find("quill-active-perch"), std::string::npos) << shown;
    // Leaving the host afterwards ended that session as any end does.
    EXPECT_TRUE(listener.wait(60s).has_value()) << listener.err();
    EXPECT_FALSE(fs::exists(state().ready_file("alice")));
}

// /compact keeps the session: its start re-orients the agent and asks the psyche
// for an echo commune of the compacted conversation.
TEST_F(HooksThroughHost, CompactAsksThePsycheForAnEchoCommuneOfTheSession) {
    start_model(json::array({{{"when", "HELLO"}, {"reply", "HI"}}}));
    ASSERT_EQ(session({"-p", "--session-id", SESSION}, "HELLO").exit_code, 0);
    test::StreamProcess listener({QUILL_BIN, "poll", "alice", "listen"}, {{"QUILL_SESSION_ID", SESSION}});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }, 60s)) << listener.err();

    ASSERT_EQ(resume_as_the_agents_process(SESSION, "/compact"), 0);
    EXPECT_EQ(psyche_requests(), (std::vector<std::string>{"alice: FIRE_ECHO_COMMUNE_NOW prior_session=" +
                                                           std::string(SESSION) + " forward_to_self=true source=compact"}));
    const auto alice = read_info_file(platform::system_disk(), state().info_file("alice"));
    ASSERT_TRUE(alice);
    const auto shown = hook_output_of(alice->session_id, "SessionStart:compact");
    EXPECT_TRUE(shown.starts_with("<veyloom-reorientation id=\"alice\" live=\"true\">\n")) << shown;
    EXPECT_TRUE(listener.wait(60s).has_value()) << listener.err();
}

}  // namespace
}  // namespace quill::realhost
