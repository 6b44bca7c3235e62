// The texts a session is shown: perch notices, psyche context, orphan warning,
// re-orientation, and the message hand-over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill/hooks/handover.h"
#include "quill/hooks/resume_context.h"

namespace quill::hooks {
namespace {

// The whole notice is compared exactly, so any wording change must be copied here. The non-live
// text teaches only listener commands and stops with listen-stop.
TEST(ResumeContext, NonLiveNotice) {
    EXPECT_EQ(active_perch_notice("alice", false),
              "<quill-active-perch id=\"alice\" live=\"false\">\n"
              "You have an active quill listener running as \"alice\".\n"
              "\n"
              "Key commands:\n"
              "- Messages arrive via Monitor stream EVENT envelope (primary) or as <quill_messages> XML (PreToolUse "
              "hook). Bash + --once fallback also supported. Process and reply with $QUILL reply.\n"
              "- Send messages: $QUILL deliver <target> alice or $QUILL send <target> alice\n"
              "- List active agents: $QUILL list\n"
              "- Stop listening: /vey:listen-stop alice\n"
              "\n"
              "DO NOT run /vey:listen -- your listener is already active.\n"
              "</quill-active-perch>\n");
}

// Beyond the non-live notice, the live one names the "<id>-psyche" Psyche and adds commune,
// new-alarm, context-save, the stay-idle pattern and live-stop.
TEST(ResumeContext, LiveNotice) {
    EXPECT_EQ(active_perch_notice("alice", true),
              "<quill-active-perch id=\"alice\" live=\"true\">\n"
              "You have an active live agent session running as \"alice\".\n"
              "\n"
              "You are Self. Your Psyche (alice-psyche) monitors you in the background.\n"
              "\n"
              "Key commands:\n"
              "- Send context updates: $LIVE commune alice <message>\n"
              "- Messages arrive via Monitor stream EVENT envelope (primary) or as <quill_messages> XML (PreToolUse "
              "hook). Bash + --once fallback also supported. Process and reply with $QUILL reply.\n"
              "- Send messages: $QUILL deliver <target> alice or $QUILL send <target> alice\n"
              "- Schedule reminders: $QUILL new-alarm alice <time> -- <message>\n"
              "- Save context: $LIVE context-save alice <summary>\n"
              "- Stop session: /vey:live-stop alice\n"
              "\n"
              "Stay-idle pattern: When no messages are pending, do NOT poll again immediately.\n"
              "Wait for user input or a background task to complete.\n"
              "\n"
              "DO NOT run /vey:live or /vey:listen -- your session is already active.\n"
              "</quill-active-perch>\n");
}

TEST(ResumeContext, PsycheContextAndOrphanWarning) {
    // Trailing white space, including a line of spaces and blank lines, is trimmed; inner newlines
    // stay. The closing tag follows the text directly.
    EXPECT_EQ(psyche_context_block("alice", "abc\n\n  \n"), "<psyche-context id=\"alice\">\nabc</psyche-context>\n");
    EXPECT_EQ(psyche_context_block("alice", "a\nb"), "<psyche-context id=\"alice\">\na\nb</psyche-context>\n");
    // White space is trimmed as Unicode defines it: no-break, ideographic and line separators too.
    EXPECT_EQ(psyche_context_block("alice", "abc\u00a0\n\u3000\u2028 \u0085"),
              "<psyche-context id=\"alice\">\nabc</psyche-context>\n");
    // A context of white space only still gives a block, with an empty body.
    EXPECT_EQ(psyche_context_block("alice", "\u00a0 \n"), "<psyche-context id=\"alice\">\n</psyche-context>\n");
    EXPECT_EQ(orphan_warning("alice"),
              "<quill_orphan_warning id=\"alice\">\n"
              "Your live perch exists but has no active poll listener. Messages will be queued but not delivered "
              "until you re-poll.\n"
              "\n"
              "To resume listening (primary): run this via the Monitor tool with persistent: true and description "
              "\xC2\xAB vey event \xC2\xBB:\n"
              "$QUILL poll alice listen --live\n"
              "Fallback (Bash): append --once and run with run_in_background: true; re-register after each "
              "message.\n"
              "\n"
              "Or revive the full live session (restarts Psyche too):\n"
              "$LIVE revive alice\n"
              "</quill_orphan_warning>\n");
}

// An id that begins with '-' would be read as an option: every taught command
// line puts "--" before its positionals.
TEST(ResumeContext, DashIdsGetTheDoubleDashForm) {
    // For a dash id, new-alarm becomes "new-alarm -- -a <time> <message>": the separator moves in
    // front of the id, and the one that stood before the message in the plain form is gone.
    const std::string notice = active_perch_notice("-a", true);
    for (const char* line : {"$QUILL deliver -- <target> -a or $QUILL send -- <target> -a",
                             "$LIVE commune -- -a <message>", "$QUILL new-alarm -- -a <time> <message>",
                             "$LIVE context-save -- -a <summary>"})
        EXPECT_NE(notice.find(line), std::string::npos) << line;
    const std::string orphan = orphan_warning("-a");
    // In the poll line the --live option moves before "--", since anything after it would be read
    // as a positional.
    EXPECT_NE(orphan.find("$QUILL poll --live -- -a listen\n"), std::string::npos) << orphan;
    EXPECT_NE(orphan.find("$LIVE revive -- -a\n"), std::string::npos);
    const std::string block = reorientation_block("-a", true);
    EXPECT_NE(block.find("$QUILL poll --live -- -a listen\n"), std::string::npos);
    EXPECT_NE(block.find("$QUILL send -- <target> -a"), std::string::npos);
    EXPECT_NE(block.find("$LIVE commune -- -a <message>"), std::string::npos);
}

TEST(ResumeContext, ReorientationNamesThePsycheOnlyForLivePerches) {
    // Both forms share the opening tag shape, the closing tag and the send line; only the live
    // attribute and the live-only lines differ.
    const std::string plain = reorientation_block("bob", false);
    const std::string live = reorientation_block("bob", true);
    EXPECT_TRUE(plain.starts_with("<veyloom-reorientation id=\"bob\" live=\"false\">\n"));
    EXPECT_TRUE(live.starts_with("<veyloom-reorientation id=\"bob\" live=\"true\">\n"));
    for (const auto* b : {&plain, &live}) {
        EXPECT_TRUE(b->ends_with("</veyloom-reorientation>\n"));
        EXPECT_NE(b->find("$QUILL send <target> bob"), std::string::npos);
    }
    // Listening again as taught keeps the perch what it is: `--live` would make a
    // plain perch a live one.
    EXPECT_NE(plain.find("$QUILL poll bob listen\n"), std::string::npos) << plain;
    // No "--live" may appear anywhere in the plain block, so the taught poll line cannot turn a
    // plain perch into a live one.
    EXPECT_EQ(plain.find("--live"), std::string::npos) << plain;
    EXPECT_NE(live.find("$QUILL poll bob listen --live\n"), std::string::npos) << live;
    // A dash id in a plain block gets the "--" separator but still no --live.
    EXPECT_NE(reorientation_block("-b", false).find("$QUILL poll -- -b listen\n"), std::string::npos);
    EXPECT_EQ(plain.find("bob-psyche"), std::string::npos);
    EXPECT_EQ(plain.find("$LIVE commune"), std::string::npos);
    EXPECT_NE(live.find("bob-psyche"), std::string::npos);
    EXPECT_NE(live.find("$LIVE commune bob <message>"), std::string::npos);
}

TEST(ResumeContext, WhichPerchesASessionIsShown) {
    // A record with only state, pid and parent set; every other field keeps its default.
    auto rec = [](PerchState state, PidValue pid, std::optional<std::uint32_t> parent) {
        InfoJson r;
        r.quill_id = "x";
        r.state = state;
        r.pid = std::move(pid);
        r.parent_pid = parent;
        return r;
    };
    // 100 is a listener of this program; 7 is the Claude process the hook runs
    // under; 200 runs another program (a reused pid); 101 and 8 have ended.
    const PidAlive own_alive = [](std::uint32_t pid) { return pid == 100; };
    // Pid 200 is alive to any_alive but not to own_alive. That split is how shown_to_session is
    // made to tell a reused pid from one of its own listeners.
    const PidAlive any_alive = [](std::uint32_t pid) { return pid == 100 || pid == 7 || pid == 200; };
    struct Case {
        std::string name;
        bool ready;
        InfoJson record;
        // The session's own parent pid (7 here), or none when it could not be found.
        std::optional<std::uint32_t> own_parent;
        bool shown;
    };
    // Read together, these rows show the rules. A ready Listener, Live or Working perch is shown
    // when its parent pid matches the session's, when its record has no parent, or when the
    // session's parent is unknown and the listener is alive. Psyche, Spine and Touch records,
    // unready folders, a name with a space and "a-w12" are never shown, while "a-W12" is.
    const std::vector<Case> cases = {
        {"a", true, rec(PerchState::Listener, 100u, 7u), 7u, true},
        {"a", true, rec(PerchState::Live, std::string("BUSY"), 7u), 7u, true},
        // A listener killed while its session runs (the host ends a one-shot poll
        // after minutes of quiet) leaves the perch the session's, as every listing
        // shows it.
        {"a", true, rec(PerchState::Listener, 101u, 7u), 7u, true},
        {"a", true, rec(PerchState::Listener, 101u, 8u), std::nullopt, false},
        {"a", true, rec(PerchState::Listener, 100u, 8u), 7u, false},
        {"a", true, rec(PerchState::Listener, 100u, std::nullopt), 7u, true},
        {"a", true, rec(PerchState::Listener, 100u, 8u), std::nullopt, true},
        {"a", true, rec(PerchState::Psyche, 100u, 7u), 7u, false},
        {"a", true, rec(PerchState::Spine, 100u, 7u), 7u, false},
        {"a", true, rec(PerchState::Touch, 100u, 7u), 7u, false},
        {"a-w12", true, rec(PerchState::Working, 100u, 7u), 7u, false},
        {"a-W12", true, rec(PerchState::Working, 100u, 7u), 7u, true},
        {"a b", true, rec(PerchState::Listener, 100u, 7u), 7u, false},
        // Stopped: `ready` gone, the record left with its listener's last word.
        {"stopped", false, rec(PerchState::Live, std::string("BUSY"), 7u), 7u, false},
        {"stopped", false, rec(PerchState::Listener, 100u, 7u), 7u, false},
        // A pid another program was handed is no listener of ours.
        {"reused", true, rec(PerchState::Listener, 200u, std::nullopt), 7u, false},
    };
    // The third argument is false in every row; the failure message prints the pid whether it is
    // numeric or a string like "BUSY".
    for (const auto& c : cases)
        EXPECT_EQ(shown_to_session(c.name, c.ready, false, c.record, own_alive, any_alive, c.own_parent), c.shown)
            << c.name << " pid " << (std::holds_alternative<std::uint32_t>(c.record.pid)
                                         ? std::to_string(std::get<std::uint32_t>(c.record.pid))
                                         : std::get<std::string>(c.record.pid));
    // Another poll of the perch still runs while the record names one that ended:
    // the perch is online, as every listing shows it.
    EXPECT_FALSE(shown_to_session("a", true, false, rec(PerchState::Listener, 101u, 8u), own_alive, any_alive,
                                  std::nullopt));
    // For the same ended-listener record, turning on only the third argument changes the answer
    // from hidden to shown.
    EXPECT_TRUE(shown_to_session("a", true, true, rec(PerchState::Listener, 101u, 8u), own_alive, any_alive,
                                 std::nullopt));
}

// The sender and body have &, <, > and " escaped, and a newline becomes <br>. Timestamps are
// seconds since the epoch written as UTC ISO text, so 0 gives 1970-01-01T00:00:00Z and 1700000000
// gives 2023-11-14T22:13:20Z.
TEST(Handover, MessagesBlockEscapesSenderAndBody) {
    const std::vector<HandedMessage> messages = {
        {"bob", 0, "hi <there> & \"you\"\nline two"},
        {"a\"b", 1700000000, ""},
    };
    EXPECT_EQ(compose_messages_block(messages),
              "<quill_messages>\n"
              "<message from=\"bob\" timestamp=\"1970-01-01T00:00:00Z\">hi &lt;there&gt; &amp; &quot;you&quot;<br>"
              "line two</message>\n"
              "<message from=\"a&quot;b\" timestamp=\"2023-11-14T22:13:20Z\"></message>\n"
              "</quill_messages>");
}

TEST(Handover, PreToolUseReplyCarriesTheBlockAsAdditionalContext) {
    const std::string reply = compose_pretooluse_reply("<quill_messages>\n</quill_messages>");
    // The block is carried as a JSON string with its newline escaped, under hookSpecificOutput
    // beside hookEventName "PreToolUse".
    EXPECT_EQ(reply, R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":)"
                     R"("<quill_messages>\n</quill_messages>"}})");
    // A byte that is not valid UTF-8 is replaced by the Unicode replacement character, so the
    // reply still parses as JSON.
    EXPECT_EQ(nlohmann::json::parse(compose_pretooluse_reply(std::string("bad \xff byte")))["hookSpecificOutput"]
                  ["additionalContext"],
              "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace quill::hooks
