// The psyche wrapper's loop driven by a scripted host: each inner poll and each
// Claude run answers from a script, so the log lines, the deliveries and the
// children asked for can be checked without processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <set>
#include <fstream>

#include "common/state_dir.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/event_line.h"
#include "common/stop.h"
#include "common/types.h"
#include "live/wrapper/wrapper_state.h"
#include "live/spine/wrapper_pid.h"
#include "live/wrapper/pid_file.h"
#include "live/wrapper/text.h"
#include "live/wrapper/wrapper.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/spool_reads.h"
#include "support/fresh_home.h"

namespace quill::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ClaudeCall {
    std::string cli;
    std::vector<std::string> args;
    std::string input;
};
struct Sent {
    std::string target, from, body;
    bool operator==(const Sent&) const = default;
};

ChildResult out(std::string text, std::int32_t code = 0) { return ChildResult{code, std::move(text), "", false}; }

class ScriptedHost : public WrapperHost {
public:
    std::deque<ChildOutcome> polls;   // exhausted: empty output
    std::deque<ChildOutcome> claude;  // exhausted: exit 0, no answer
    std::vector<std::vector<std::string>> poll_args;
    std::vector<bool> poll_held;
    std::vector<ClaudeCall> claude_calls;
    std::vector<std::vector<std::string>> echo_started, echo_waited, successors;
    std::vector<Sent> sent;
    std::optional<fs::path> handoff;
    bool successor_starts = true;
    bool successor_takes_over = true;  // names itself in the pid file as it starts
    bool successor_ends = true;        // ending a successor makes it gone
    std::uint32_t next_successor = 5151;
    std::vector<std::uint32_t> ended;  // every successor an end was asked for
    std::function<void(std::uint32_t)> before_end;  // called as an end of a successor is asked for
    std::set<std::uint32_t> gone;      // successors an end made gone
    std::set<std::uint32_t> polls_of_psyche;
    std::function<bool(std::uint32_t)> alive = [](std::uint32_t) { return true; };
    std::function<void()> after_sleep;
    bool has_ccs = false;
    bool refuse_delivery = false;
    std::chrono::steady_clock::time_point clock{std::chrono::hours(24 * 400)};
    std::vector<std::chrono::seconds> sleeps;
    std::function<void(std::size_t)> after_poll;    // called with the poll's index
    std::function<void(std::size_t)> after_claude;  // called with the Claude run's index
    bool asked = false;  // a termination request arrived

    bool asked_to_end() override { return asked; }
    ChildOutcome run_inner_poll(const std::vector<std::string>& args, std::chrono::seconds, bool held) override {
        poll_args.push_back(args);
        poll_held.push_back(held);
        ChildOutcome r = out("");
        if (!polls.empty()) {
            r = polls.front();
            polls.pop_front();
        }
        if (after_poll) after_poll(poll_args.size() - 1);
        return r;
    }
    ChildOutcome run_echo_commune(const std::vector<std::string>& args, std::chrono::seconds) override {
        echo_waited.push_back(args);
        return out("");
    }
    ChildOutcome run_claude(const std::string& cli, const std::vector<std::string>& args, const std::string& input,
                            std::chrono::seconds) override {
        claude_calls.push_back({cli, args, input});
        ChildOutcome r = out("");
        if (!claude.empty()) {
            r = claude.front();
            claude.pop_front();
        }
        if (after_claude) after_claude(claude_calls.size() - 1);
        return r;
    }
    std::expected<std::uint32_t, std::string> start_echo_commune(const std::vector<std::string>& args) override {
        echo_started.push_back(args);
        return 4242u;
    }
    std::expected<std::uint32_t, std::string> start_successor(const fs::path&, const std::vector<std::string>& args) override {
        successors.push_back(args);
        if (!successor_starts) return std::unexpected(std::string("no"));
        for (std::uint32_t earlier = 5151; earlier < next_successor; ++earlier)
            EXPECT_FALSE(successor_runs(earlier, args)) << "successor " << earlier << " still runs";
        const std::uint32_t pid = next_successor++;
        // A successor that runs takes over by writing its own pid.
        if (successor_takes_over) {
            EXPECT_TRUE(write_wrapper_pid(test::scratch_state(), "alice", pid));
        }
        return pid;
    }
    bool successor_runs(std::uint32_t pid, const std::vector<std::string>&) override {
        return !gone.contains(pid) && alive(pid);
    }
    bool end_successor(std::uint32_t pid, const std::vector<std::string>& args, std::chrono::seconds) override {
        ended.push_back(pid);
        if (before_end) before_end(pid);
        if (successor_ends) gone.insert(pid);
        return !successor_runs(pid, args);
    }
    std::optional<std::string> deliver(const std::string& target, const std::string& from,
                                       const std::string& body) override {
        sent.push_back({target, from, body});
        if (refuse_delivery) return std::string("refused");
        return std::nullopt;
    }
    std::optional<fs::path> handoff_available() override { return handoff; }
    bool polls_for(std::uint32_t pid, const std::string& perch_id) override {
        return perch_id == "alice-psyche" && polls_of_psyche.contains(pid);
    }
    bool pid_alive(std::uint32_t pid) override { return alive(pid); }
    bool on_search_path(const std::string& program) override { return program == "ccs" && has_ccs; }
    std::chrono::steady_clock::time_point now() override { return clock; }
    void sleep_for(std::chrono::seconds d) override {
        sleeps.push_back(d);
        clock += d;
        if (after_sleep) after_sleep();
    }
};

class WrapperLoop : public test::FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        platform::unset_env("VEY_WRAPPER_HANDOFF");
        project_ = root() / "project";
        fs::create_directories(project_ / ".claude");
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
        make_perch("alice", PerchState::Live, 777u);
    }
    void make_perch(const std::string& id, PerchState state, std::optional<std::uint32_t> parent) {
        fs::create_directories(test::scratch_state().perch(id));
        auto info = InfoJson::make(id, "live", 0, "12345678-1234-1234-1234-123456789012", state, parent,
                                   project_.string());
        info.pid = std::string("BUSY");
        ASSERT_TRUE(write_info_file(platform::system_disk(), test::scratch_state().info_file(id), info));
        std::ofstream(test::scratch_state().ready_file(id));
    }
    RunEnd run(std::uint64_t period = 1200) {
        WrapperState state(host, test::scratch_state(), "alice", period, 0, "alice-psyche-0-00-00");
        return run_state(state);
    }
    RunEnd run_state(WrapperState& state) {
        auto end = state.run();
        log_ = test::slurp(state.log_path);
        return end;
    }
    bool logged(const std::string& line) const { return log_.find(line) != std::string::npos; }
    std::size_t count(const std::string& line) const {
        std::size_t n = 0;
        for (auto at = log_.find(line); at != std::string::npos; at = log_.find(line, at + 1)) ++n;
        return n;
    }
    std::size_t resumes() const {
        std::size_t n = 0;
        for (const auto& c : host.claude_calls) n += c.args.size() == 2 && c.args[0] == "--resume";
        return n;
    }
    std::size_t inits() const {
        std::size_t n = 0;
        for (const auto& c : host.claude_calls) n += !c.args.empty() && c.args[1] == "--session-id";
        return n;
    }
    static std::string msg(const std::string& from, const std::string& body) {
        return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
    }
    // Every row of the psyche's spool, waiting or not, in id order.
    struct Row {
        std::int64_t id, delivered;
        std::string from, body;
    };
    std::vector<Row> psyche_rows() const {
        auto db = open_spool(state(), "alice-psyche");
        EXPECT_TRUE(db);
        std::vector<Row> rows;
        auto s = db->prepare("SELECT id, delivered, from_id, body FROM messages ORDER BY id");
        while (*s->step()) rows.push_back({*s->int64_at(0), *s->int64_at(1), *s->text_at(2), *s->text_at(3)});
        return rows;
    }
    // A psyche perch with an empty spool and no log yet, for the next case of a table.
    void fresh_psyche() {
        fs::remove_all(state().perch("alice-psyche"));
        fs::remove(wrapper_log_path(state(), "alice"));
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
    }
    // What was told to Self.
    std::vector<std::string> told_self() const {
        std::vector<std::string> out;
        for (const auto& m : host.sent)
            if (m.target == "alice" && m.from == "alice-psyche") out.push_back(m.body);
        return out;
    }

    ScriptedHost host;
    fs::path project_;
    std::string log_;
};

TEST_F(WrapperLoop, EmptyCountResetsOnAMessageAndTheThirdEmptyInARowEnds) {
    host.polls = {out(""), out(" \n"), out(msg("bob", "hello there")), out(""), out(""), out("")};
    host.claude = {out("init ok"), out("[[REPLY]]\nhi bob\n[[/REPLY]] and [[NOTIFY]]bob said hello[[/NOTIFY]]")};
    EXPECT_EQ(run(), RunEnd::CleanedUp);
    EXPECT_EQ(host.poll_args.size(), 6u);
    EXPECT_EQ(host.poll_args[0], (std::vector<std::string>{"poll", "alice-psyche", "listen", "--psyche",
                                                           "--pulse-interval", "1200", "--once"}));
    ASSERT_EQ(host.claude_calls.size(), 2u);
    ASSERT_EQ(host.claude_calls[0].args.size(), 3u);
    EXPECT_EQ(host.claude_calls[0].args[0], "-p");
    EXPECT_EQ(host.claude_calls[0].args[1], "--session-id");
    const std::string uuid = host.claude_calls[0].args[2];
    EXPECT_TRUE(is_uuid_shape(uuid));
    EXPECT_NE(host.claude_calls[0].input.find("[[REPLY]]"), std::string::npos) << "psyche.md teaches the markers";
    EXPECT_EQ(host.claude_calls[1].args, (std::vector<std::string>{"--resume", uuid}));
    EXPECT_NE(host.claude_calls[1].input.find("hello there"), std::string::npos);
    EXPECT_EQ(host.sent, (std::vector<Sent>{{"bob", "alice-psyche", "hi bob"}, {"alice", "alice-psyche", "bob said hello"}}));
    EXPECT_TRUE(logged("wrapper started gen=0 session=alice-psyche-0-00-00 handoff_hydrated=false"));
    EXPECT_TRUE(logged("poll iteration 1 starting"));
    EXPECT_TRUE(logged("consecutive_empty=2/3"));
    EXPECT_TRUE(logged("[MARKER] REPLY to bob: 6 chars"));
    EXPECT_TRUE(logged("[MARKER] NOTIFY to alice: 14 chars"));
    EXPECT_TRUE(logged("poll returned empty stdout too many times in a row, exiting loop as safety backstop"));
    EXPECT_FALSE(logged("hello there")) << "the log carries lengths, never texts";
    EXPECT_FALSE(logged("hi bob"));
    EXPECT_FALSE(fs::exists(state().ready_file("alice-psyche"))) << "clean-up soft-stops the psyche perch";
    EXPECT_TRUE(fs::exists(state().info_file("alice-psyche")));
}

// The instructions every session starts from: an own text is used, a missing
// file gets the default in place, and a link at the name (another local user
// could plant one) is never followed: the session starts from the default and
// the log says why, the link and what it points to left alone.
TEST_F(WrapperLoop, PsycheInstructionsAreReadAtTheirOwnNameOnly) {
    const StateDir state = test::scratch_state();
    const fs::path instructions = psyche_instructions_path(state);
    const fs::path elsewhere = root() / "elsewhere.md";
    const std::string planted = "# planted instructions\n";
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool own_text;
    };
    const Case cases[] = {
        {"own text", [&] { test::spit(instructions, planted); }, true},
        {"missing", [] {}, false},
        {"a link", [&] {
             test::spit(elsewhere, planted);
             fs::create_symlink(elsewhere, instructions);
         }, false},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(instructions, ec);
        fs::remove(elsewhere, ec);
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
        host = ScriptedHost{};
        c.arrange();
        run();
        ASSERT_FALSE(host.claude_calls.empty()) << c.name;
        const std::string& input = host.claude_calls[0].input;
        EXPECT_EQ(input.starts_with(planted), c.own_text) << c.name;
        EXPECT_EQ(input.starts_with(default_psyche_instructions()), !c.own_text) << c.name;
        EXPECT_EQ(logged("is a link, which is never followed; starting from the default instructions"),
                  std::string(c.name) == "a link")
            << c.name;
        if (std::string(c.name) == "missing") {
            EXPECT_EQ(test::slurp(instructions), default_psyche_instructions());
        }
    }
    // The missing file got the default; the link stays a link, its target untouched.
    EXPECT_TRUE(fs::is_symlink(instructions));
    EXPECT_EQ(test::slurp(elsewhere), planted);
}

TEST_F(WrapperLoop, DailyRefreshRunsOnlyAfterMoreThanADay) {
    host.after_poll = [&](std::size_t i) { host.clock += i == 0 ? std::chrono::seconds(86400) : 1s; };
    run();
    // Cold start, then one refresh at the third pass (86401 s), none at 86400 s.
    EXPECT_EQ(inits(), 2u);
    EXPECT_EQ(host.poll_args.size(), 3u);
    EXPECT_TRUE(logged("24h daily refresh: starting fresh session (re-injecting psyche.md)"));
}

// A first session whose start failed (the host could not start, exited non-zero,
// or reached its time limit) is never taken for started: it is started again, with
// a new id, before the psyche is given a message, and the message goes to that
// session. The log says which start failed and why.
TEST_F(WrapperLoop, AFirstSessionThatDidNotStartIsStartedAgainBeforeTheMessage) {
    struct Case {
        const char* name;
        ChildOutcome first_start;
        const char* why;
    };
    const Case cases[] = {
        {"could not start", std::unexpected(std::string("posix_spawn failed: No such file or directory")),
         "could not be started: posix_spawn failed: No such file or directory"},
        {"exited non-zero", out("API Error: overloaded\n", 1), "exit 1 and its output held no marker"},
        {"time limit", ChildResult{137, "", "", true}, "hit the time limit with no output"},
        {"time limit, exit 0", ChildResult{0, "", "", true}, "hit the time limit with no output"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host = ScriptedHost{};
        fresh_psyche();
        host.polls = {out(msg("bob", "hello"))};
        host.claude = {c.first_start, out("init ok"), out("[[REPLY]]hi[[/REPLY]]")};
        run();
        ASSERT_EQ(host.claude_calls.size(), 3u);
        EXPECT_EQ(inits(), 2u);
        const std::string failed = host.claude_calls[0].args[2], started = host.claude_calls[1].args[2];
        EXPECT_NE(failed, started);
        EXPECT_EQ(host.claude_calls[2].args, (std::vector<std::string>{"--resume", started}));
        EXPECT_EQ(host.sent, (std::vector<Sent>{{"bob", "alice-psyche", "hi"}}));
        EXPECT_TRUE(drain_non_deferred(state(), "alice-psyche").value().empty()) << "nothing went back";
        EXPECT_TRUE(logged("[PSYCHE] init_session: session " + failed + " did NOT start (" + c.why +
                           "); it is started again before the psyche is given anything"))
            << log_;
        EXPECT_TRUE(logged("[PSYCHE] the psyche's session never started; starting it before it is given anything"));
        EXPECT_FALSE(logged("session " + started + " did NOT start"));
    }
}

// While the session cannot be started, nothing is given to a session that never
// started: each message counts as a failed run (put back ahead, a back-off, set
// aside after three with Self told why); a pulse is no message and is not retried.
TEST_F(WrapperLoop, ASessionThatCannotBeStartedCountsAsAFailedRunOfTheMessage) {
    const std::string stuck = msg("bob", "stuck");
    host.polls = {out(stuck), out("PULSE_TRIGGER (2026-05-13T07:42:25Z)\n"), out(stuck), out(stuck)};
    for (int i = 0; i < 5; ++i) host.claude.push_back(out("", 127));
    run();
    EXPECT_EQ(resumes(), 0u) << "nothing given to a session that never started";
    EXPECT_EQ(inits(), 5u) << "the first start, then one before each input";
    EXPECT_EQ(host.sleeps, (std::vector<std::chrono::seconds>{5s, 10s, 20s}));
    EXPECT_TRUE(logged("[PSYCHE] pulse got no response: the psyche's session has not started; no retry"));
    EXPECT_EQ(count("(failure 1/3)"), 1u);
    EXPECT_EQ(count("set aside as row"), 1u);
    const auto notices = told_self();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("(last: its session could not be started: exit 127 with no output)"), std::string::npos)
        << notices[0];
    EXPECT_FALSE(fs::exists(state().status_file("alice"))) << "no session started, none recorded";
}

// A signoff reaching a psyche whose session never started starts it first, and
// the final session runs in it.
TEST_F(WrapperLoop, AFinalSessionStartsASessionThatNeverStarted) {
    host.polls = {out("<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self<br><br>FINAL "
                      "COMMUNE:<br>bye</EVENT>\n")};
    host.claude = {out("", 1), out("init ok"), out("done")};
    run();
    ASSERT_EQ(host.claude_calls.size(), 3u);
    EXPECT_EQ(inits(), 2u);
    EXPECT_EQ(host.claude_calls[2].args, (std::vector<std::string>{"-p", "--resume", host.claude_calls[1].args[2]}));
    EXPECT_TRUE(peek_all(state(), "alice-psyche").value().empty()) << "the final session ran: nothing kept";
    EXPECT_TRUE(told_self().empty());
}

// A daily refresh whose session does not start leaves the session in use serving:
// the next message goes to it, and the log says so.
TEST_F(WrapperLoop, ADailyRefreshThatDoesNotStartKeepsTheSessionInUse) {
    host.polls = {out(""), out(msg("bob", "q"))};
    host.claude = {out("init ok"), out("", 127), out("[[REPLY]]a[[/REPLY]]")};
    host.after_poll = [&](std::size_t i) {
        if (i == 0) host.clock += std::chrono::seconds(86401);
    };
    run();
    ASSERT_EQ(host.claude_calls.size(), 3u);
    EXPECT_EQ(inits(), 2u) << "the refresh is not tried again at once";
    const std::string in_use = host.claude_calls[0].args[2];
    EXPECT_EQ(host.claude_calls[2].args, (std::vector<std::string>{"--resume", in_use}));
    EXPECT_EQ(host.sent, (std::vector<Sent>{{"bob", "alice-psyche", "a"}}));
    EXPECT_TRUE(logged("[PSYCHE] init_session: session " + host.claude_calls[1].args[2] +
                       " did NOT start (exit 127 with no output); serving on with session " + in_use))
        << log_;
}

TEST_F(WrapperLoop, ReplyGoesToTheSenderOrElseToSelf) {
    struct Case {
        std::string output, target;
    };
    const std::vector<Case> cases{
        {msg("bob", "q"), "bob"},
        {msg("", "q"), "alice"},
        {"plain text without an envelope\n", "alice"},
        {msg("bad id!", "q"), "alice"},
        {msg("alice-psyche", "q"), "alice"},  // a reply never loops back into the psyche
    };
    for (const auto& c : cases) {
        host = ScriptedHost{};
        host.polls = {out(c.output), out(""), out(""), out("")};
        host.claude = {out(""), out("[[REPLY]]a[[/REPLY]][[SHOUT]]x[[/SHOUT]]")};
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
        run();
        ASSERT_EQ(host.sent.size(), 1u) << c.output;
        EXPECT_EQ(host.sent[0], (Sent{c.target, "alice-psyche", "a"})) << c.output;
        EXPECT_TRUE(logged("[MARKER] unknown marker type: SHOUT"));
    }
}

// The fabric refuses a body that is not UTF-8: a reply with a stray byte still
// arrives (the byte replaced), and a delivery that fails is logged as failed.
TEST_F(WrapperLoop, ReplyWithInvalidUtf8ArrivesMendedAndAFailedDeliveryIsLoggedAsSuch) {
    host.polls = {out(msg("bob", "q")), out(msg("bob", "q"))};
    host.claude = {out(""), out("[[REPLY]]caf\xc3 ok[[/REPLY]]"), out("[[NOTIFY]]n[[/NOTIFY]]")};
    host.after_poll = [&](std::size_t i) { host.refuse_delivery = i == 1; };
    run();
    ASSERT_EQ(host.sent.size(), 2u);
    EXPECT_EQ(host.sent[0], (Sent{"bob", "alice-psyche", "caf\xef\xbf\xbd ok"}));
    EXPECT_TRUE(logged("[MARKER] REPLY to bob: not valid UTF-8, invalid bytes replaced"));
    EXPECT_FALSE(logged("[MARKER] REPLY to bob NOT delivered"));
    EXPECT_TRUE(logged("[MARKER] NOTIFY to alice NOT delivered: refused"));
}

TEST_F(WrapperLoop, DeferralWithoutTargetIsLoggedAndNeverCountsAsEmpty) {
    for (int i = 0; i < 5; ++i) host.polls.push_back(out("", 2));
    run();
    EXPECT_EQ(host.poll_args.size(), 8u) << "five deferrals, then three empties";
    EXPECT_TRUE(logged("poll signaled HANDOFF_DEFER (exit=2) — running wrapper handoff"));
    EXPECT_TRUE(logged("HANDOFF wrapper (from defer): handoff_available now None — race? continuing"));
}

TEST_F(WrapperLoop, OnlyARealSignoffEndsTheLoopThroughTheFinalSession) {
    struct Case {
        std::string output;
        bool ends;
    };
    const std::vector<Case> cases{
        {"INIT_SIGNOFF (2026-05-13T07:42:25Z): bye\n", true},
        {"<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>\n", true},
        {msg("alice", "INIT_SIGNOFF (t): bye"), true},
        {msg("bob", "we talked about init_signoff today"), false},
        {msg("init_signoff-bot", "hello"), false},
        // A signoff whose final commune spans lines reaches the loop escaped into
        // a msg line (one delivery, one line); it is still the signoff.
        {msg("", "&lt;EVENT type=&quot;init_signoff&quot; timestamp=&quot;t&quot;&gt;Signoff initiated by "
                 "Self<br><br>FINAL COMMUNE:<br>first&#13;<br>second&lt;/EVENT&gt;"),
         true},
        // Prose that only quotes an escaped envelope stays prose.
        {msg("bob", "see &lt;EVENT type=&quot;init_signoff&quot;&gt;x&lt;/EVENT&gt;"), false},
    };
    for (const auto& c : cases) {
        host = ScriptedHost{};
        host.polls = {out(c.output)};
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
        run();
        std::size_t finals = 0;
        for (const auto& call : host.claude_calls) finals += call.args.size() == 3 && call.args[1] == "--resume";
        EXPECT_EQ(finals, c.ends ? 1u : 0u) << c.output;
        EXPECT_EQ(host.poll_args.size(), c.ends ? 1u : 4u) << c.output;
        EXPECT_EQ(resumes(), c.ends ? 0u : 1u) << c.output;
        if (c.ends) {
            // The final session reads the signoff as it was sent, not as escaped.
            EXPECT_EQ(host.claude_calls.back().input.find("&lt;EVENT"), std::string::npos) << c.output;
            EXPECT_TRUE(logged("wrapper exiting"));
            EXPECT_TRUE(logged("[PSYCHE] final session exit=0"));
        }
    }
}

TEST_F(WrapperLoop, FireRequestsObeyOnlySelfAndAtMostOncePerPeriod) {
    const std::string fire =
        "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true source=clear";
    host.polls = {out(msg("bob", fire)), out(msg("alice", fire)), out(msg("alice", fire))};
    run();
    ASSERT_EQ(host.echo_started.size(), 1u);
    EXPECT_EQ(host.echo_started[0], (std::vector<std::string>{"_echo-commune", "--force", "--forward-to-self",
                                                              "12345678-1234-1234-1234-123456789012", "alice",
                                                              "alice-psyche"}));
    EXPECT_EQ(resumes(), 0u) << "a control message never reaches Claude";
    EXPECT_TRUE(logged("[FIRE-EC] refused: sender bob is not alice; dropped"));
    EXPECT_TRUE(logged("[FIRE-EC] refused: a forced run already started within this period"));
}

TEST_F(WrapperLoop, CommuneDropIsDeletedOnSuccessKeptOnFailureAndForeignFilesAreNotRead) {
    const fs::path drop = project_ / ".claude" / "alice-commune.md";
    const fs::path foreign = project_ / ".claude" / "bob-commune.md";
    test::spit(drop, "line one\nline two");
    test::spit(foreign, "not yours");
    const auto event = [](const fs::path& p) {
        return "<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + fs::canonical(p).string() +
               "\" from=\"alice\"></EVENT>\n";
    };
    host.polls = {out(event(drop)), out(event(foreign)), out(event(drop))};
    host.claude = {out(""), out("ok", 1), out("ok", 0)};
    run();
    ASSERT_EQ(resumes(), 2u) << "the foreign drop is refused without a Claude run";
    EXPECT_NE(host.claude_calls[1].input.find("<EVENT type=\"commune\" timestamp=\""), std::string::npos);
    EXPECT_NE(host.claude_calls[1].input.find("line one<br>line two</EVENT>"), std::string::npos);
    EXPECT_FALSE(fs::exists(drop));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(logged("exit=1 (will retry on next consume)"));
    EXPECT_TRUE(logged("not alice's own drop file"));
    EXPECT_TRUE(logged("(deleted)"));
}

TEST_F(WrapperLoop, SignoffDropRunsTheFinalSessionOnceAndEnds) {
    const fs::path drop = project_ / ".claude" / "alice-signoff.md";
    test::spit(drop, "so long");
    host.polls = {out("<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + fs::canonical(drop).string() +
                      "\" from=\"alice\"></EVENT>\n")};
    run();
    ASSERT_EQ(host.claude_calls.size(), 2u);
    EXPECT_EQ(host.claude_calls[1].args[0], "-p");
    EXPECT_NE(host.claude_calls[1].input.find("FINAL COMMUNE:<br>so long"), std::string::npos);
    EXPECT_FALSE(fs::exists(drop));
    EXPECT_TRUE(logged("file_drop signoff teardown — breaking inner-poll loop"));
}

TEST_F(WrapperLoop, OrphanIsSignedOffOnlyAfterTheGraceRecheckConfirmsIt) {
    host.alive = [](std::uint32_t) { return false; };
    run();
    EXPECT_EQ(host.poll_args.size(), 0u);
    ASSERT_EQ(host.echo_waited.size(), 1u);
    EXPECT_EQ(host.echo_waited[0], (std::vector<std::string>{"_echo-commune", "--force",
                                                             "12345678-1234-1234-1234-123456789012", "alice",
                                                             "alice-psyche"}));
    EXPECT_EQ(host.sleeps, std::vector<std::chrono::seconds>{5s});
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].target, "alice-psyche");
    EXPECT_EQ(host.sent[0].from, "");
    EXPECT_TRUE(host.sent[0].body.starts_with("<EVENT type=\"init_signoff\""));
    EXPECT_TRUE(logged("Self parent confirmed gone after grace period, proceeding with INIT_SIGNOFF"));
    EXPECT_TRUE(logged("orphan confirmed, breaking inner-poll loop"));
    // The orphan run is waited for with a limit, and the log says which.
    EXPECT_TRUE(logged("[ECHO-FIRE] orphan-path: spawning _echo-commune --force (limit 600s)"));
    EXPECT_FALSE(logged("no timeout"));
}

// An orphan's signoff the psyche could not get is logged as not delivered.
TEST_F(WrapperLoop, AnOrphanSignoffThatWasNotDeliveredIsLogged) {
    host.alive = [](std::uint32_t) { return false; };
    host.refuse_delivery = true;
    run();
    EXPECT_TRUE(logged("INIT_SIGNOFF to alice-psyche NOT delivered: refused"));
    EXPECT_TRUE(logged("orphan confirmed, breaking inner-poll loop"));
}

TEST_F(WrapperLoop, ASignoffWaitingInTheSpoolWinsOverTheOrphanExit) {
    // Self signed off while the wrapper was busy: its perch is down and its
    // signoff waits in the psyche's spool for the next inner poll.
    const std::string signoff = "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>";
    fs::remove(state().ready_file("alice"));
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "", signoff));
    host.polls = {out(signoff + "\n")};
    run();
    EXPECT_TRUE(host.echo_waited.empty());
    EXPECT_TRUE(host.sleeps.empty());
    EXPECT_EQ(host.poll_args.size(), 1u);
    ASSERT_EQ(host.claude_calls.size(), 2u);
    EXPECT_EQ(host.claude_calls[1].args[0], "-p");
    EXPECT_EQ(host.claude_calls[1].args[1], "--resume");
    EXPECT_TRUE(logged("wrapper exiting"));
    EXPECT_FALSE(logged("orphan confirmed"));
}

TEST_F(WrapperLoop, OnlyASignoffTheInnerPollWillPrintHoldsOffTheOrphanExit) {
    // Deferred rows are left to the hooks and prose is no signoff: neither keeps
    // a wrapper whose Self is gone from leaving.
    fs::remove(state().ready_file("alice"));
    ASSERT_TRUE(spool_message_deferred(state(), "alice-psyche", "", "<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>"));
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "bob", "we discussed init_signoff"));
    run();
    EXPECT_EQ(host.poll_args.size(), 0u);
    EXPECT_TRUE(logged("orphan confirmed, breaking inner-poll loop"));
}

TEST_F(WrapperLoop, SelfThatRecoversDuringGraceIsNeverSignedOff) {
    // Self comes back while the wrapper waits out the grace period.
    host.alive = [&](std::uint32_t) { return !host.sleeps.empty(); };
    run();
    EXPECT_TRUE(host.sent.empty());
    EXPECT_TRUE(logged("Self parent recovered during grace period, continuing normally"));
    EXPECT_EQ(host.poll_args.size(), 3u);
}

// The wrapper pid file has one reading: `live start`, `doctor` and the Spine's
// health check must agree on whether it names a wrapper, or the Spine would
// report as dead a wrapper that `live start` sees running.
TEST_F(WrapperLoop, EveryReaderOfThePidFileReadsItAlike) {
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"5151", 5151u},   {"2147483648", 2147483648u}, {"4294967295", 4294967295u}, {"4294967296", {}},
        {"5151\n", {}},    {"0", {}},                   {"", {}},                    {" 5151", {}},
        {"51a", {}},       {"-1", {}},
    };
    for (const auto& [text, want] : cases) {
        ASSERT_TRUE(atomic_write_string(psyche_wrapper_pid_file(state(), "alice"), text).has_value());
        EXPECT_EQ(read_wrapper_pid(state(), "alice"), want) << "wrapper's reading of \"" << text << '"';
        EXPECT_EQ(spine::read_wrapper_pid(state(), "alice"), want) << "Spine's reading of \"" << text << '"';
    }
}

TEST_F(WrapperLoop, HandoffSavesStateStartsTheSuccessorWithTheConfiguredPeriodAndKeepsThePerch) {
    host.handoff = "/opt/new/quill";
    WrapperState state(host, test::scratch_state(), "alice", 1200, 4, "alice-psyche-4-10-00");
    state.next_pulse_override = 60;
    EXPECT_EQ(run_state(state), RunEnd::HandedOver);
    ASSERT_EQ(host.successors.size(), 1u);
    EXPECT_EQ(host.successors[0], (std::vector<std::string>{"_psyche-wrapper", "alice", "1200", "5", "alice-psyche-4-10-00"}));
    EXPECT_EQ(read_wrapper_pid(test::scratch_state(), "alice"), 5151u);
    EXPECT_TRUE(fs::exists(test::scratch_state().ready_file("alice-psyche")));
    const auto saved = wrapper_state::load_and_delete(test::scratch_state(), "alice-psyche");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->session_uuid, state.session_uuid);
    EXPECT_EQ(saved->gen, 5u);
    EXPECT_TRUE(logged("HANDOFF wrapper: new pid=5151, exiting"));
}

TEST_F(WrapperLoop, FailedSuccessorKeepsRunningAndARehydratedWrapperSkipsInit) {
    host.handoff = "/opt/new/quill";
    host.successor_starts = false;
    run();
    EXPECT_TRUE(logged("HANDOFF wrapper: spawn_detached returned err"));
    EXPECT_TRUE(logged("HANDOFF wrapper: spawn failed, continuing as self"));
    EXPECT_EQ(host.poll_args.size(), 3u);

    host = ScriptedHost{};
    make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
    ASSERT_TRUE(wrapper_state::write_atomic(state(), "alice-psyche",
                                            {"abcdefab-1234-4234-8234-123456789012", 7, now_epoch_or_zero() - 100}));
    platform::set_env("VEY_WRAPPER_HANDOFF", "1");
    WrapperState state(host, test::scratch_state(), "alice", 1200, 0, "n");
    platform::unset_env("VEY_WRAPPER_HANDOFF");
    EXPECT_TRUE(state.hydrated_from_handoff);
    EXPECT_EQ(state.gen, 7u);
    run_state(state);
    EXPECT_EQ(inits(), 0u);
    EXPECT_TRUE(logged("handoff_hydrated=true"));
    EXPECT_TRUE(logged("HANDOFF: skipping init_session, rehydrated from wrapper-state.json"));
    EXPECT_FALSE(fs::exists(wrapper_state::state_path(test::scratch_state(), "alice-psyche")));
}

// A newer install that cannot take over must not make the wrapper spin: one
// attempt, reported once, then the wrapper serves on its own version (its polls
// held from deferring) and tries the same install again only after a back-off
// that grows; a changed install is tried at once.
TEST_F(WrapperLoop, FailedHandoffBacksOffServesMeanwhileAndReportsOncePerInstall) {
    const fs::path broken = root() / "1.10.7" / "quill";
    fs::create_directories(broken.parent_path());
    test::spit(broken, "v1");
    host.handoff = broken;
    host.successor_starts = false;
    // 200 passes of a second each, messages and empty polls taking turns, then the
    // three empty polls that end the loop.
    for (int i = 0; i < 200; ++i) host.polls.push_back(out(i % 2 ? "" : msg("bob", "m" + std::to_string(i))));
    host.after_poll = [&](std::size_t i) {
        host.clock += 1s;
        if (i == 150) test::spit(broken, "mended");  // a changed install
    };
    run();
    // Attempts at 0 s and after 60 s (a back-off that then doubles: none at 120 s),
    // then at once after the change at 151 s; the loop ends at 202 s.
    EXPECT_EQ(host.successors.size(), 3u) << "a failing install must be retried only after a back-off";
    EXPECT_EQ(count("HANDOFF wrapper: new target="), 2u) << "reported once per install";
    EXPECT_EQ(count("HANDOFF wrapper: spawn_detached returned err"), 2u);
    EXPECT_EQ(count("HANDOFF wrapper: staying on this version; the same install is tried again in 60s"), 2u);
    ASSERT_EQ(host.poll_held.size(), 202u);
    EXPECT_TRUE(host.poll_held[0]) << "the poll after a failure must not defer to the same install again";
    EXPECT_EQ(resumes(), 100u) << "every message was served meanwhile";
}

TEST_F(WrapperLoop, SuccessorThatDiesAtOnceOrNeverTakesOverLeavesThisWrapperServing) {
    for (const bool dies : {true, false}) {
        host = ScriptedHost{};
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
        ASSERT_TRUE(write_wrapper_pid(state(), "alice", platform::current_pid()));
        host.handoff = "/opt/new/quill";
        host.successor_takes_over = false;
        if (dies) host.alive = [](std::uint32_t pid) { return pid != 5151u; };
        host.polls = {out(msg("bob", "still here"))};
        EXPECT_EQ(run(), RunEnd::CleanedUp) << dies;
        EXPECT_EQ(host.successors.size(), 1u) << dies;
        EXPECT_EQ(resumes(), 1u) << "the old wrapper went on serving";
        EXPECT_FALSE(logged("HANDOFF wrapper: new pid=5151, exiting")) << dies;
        if (dies) {
            EXPECT_TRUE(logged("HANDOFF wrapper: successor pid=5151 ended before it took over"));
            EXPECT_TRUE(host.ended.empty());
        } else {
            EXPECT_TRUE(logged("HANDOFF wrapper: successor pid=5151 did not take over within 30s; ending it"));
            EXPECT_EQ(host.ended, std::vector<std::uint32_t>{5151u});
        }
    }
}

// A successor that named itself in the pid file and then did not take over (it
// ended before it was judged, or named itself just as it was ended, or could not
// be ended) leaves this wrapper serving: the pid file names this wrapper again, or
// a stop would find no wrapper and the Spine would start a second one beside it.
// A file that a revive rewrote meanwhile is left as it is.
TEST_F(WrapperLoop, AWrapperThatServesOnAfterAHandoffTakesThePidFileBack) {
    enum class Names { ItselfThenEnds, ItselfAsItIsEnded, ItselfAndCannotBeEnded, NothingWhileARevive };
    struct Case {
        const char* what;
        Names names;
        std::optional<std::uint32_t> serving_with;  // what the pid file names while this wrapper serves on
    };
    const Case cases[] = {
        {"named itself, then ended before it was judged", Names::ItselfThenEnds, platform::current_pid()},
        {"named itself as it was ended", Names::ItselfAsItIsEnded, platform::current_pid()},
        {"named itself and could not be ended", Names::ItselfAndCannotBeEnded, platform::current_pid()},
        {"ended while a revive rewrote the pid file", Names::NothingWhileARevive, 4242u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host = ScriptedHost{};
        fresh_psyche();
        ASSERT_TRUE(write_wrapper_pid(state(), "alice", platform::current_pid()));
        host.handoff = "/opt/new/quill";
        host.successor_takes_over = c.names == Names::ItselfThenEnds;
        host.successor_ends = c.names != Names::ItselfAndCannotBeEnded;
        if (c.names == Names::ItselfThenEnds || c.names == Names::NothingWhileARevive)
            host.alive = [](std::uint32_t pid) { return pid != 5151u; };
        if (c.names == Names::NothingWhileARevive) {
            ASSERT_TRUE(write_wrapper_pid(state(), "alice", 4242u));
        }
        host.before_end = [&](std::uint32_t pid) {
            if (c.names == Names::ItselfAsItIsEnded || c.names == Names::ItselfAndCannotBeEnded) {
                ASSERT_TRUE(write_wrapper_pid(state(), "alice", pid));
            }
        };
        std::vector<std::optional<std::uint32_t>> named;
        host.after_poll = [&](std::size_t) { named.push_back(read_wrapper_pid(state(), "alice")); };
        host.polls = {out(msg("bob", "still here"))};
        EXPECT_EQ(run(), RunEnd::CleanedUp);
        EXPECT_EQ(resumes(), 1u) << "this wrapper served on";
        ASSERT_FALSE(named.empty());
        for (const auto& n : named) EXPECT_EQ(n, c.serving_with);
        EXPECT_EQ(logged("HANDOFF wrapper: the pid file named successor pid=5151, which did not take over; it names "
                         "this wrapper again"),
                  c.serving_with == platform::current_pid())
            << log_;
    }
}

// A successor of any version shows that it took over by what it does: it names
// itself in the pid file, takes the saved state, or its inner poll listens for the
// psyche perch. The old wrapper then leaves at once, without a poll of its own
// meanwhile, and makes the pid file name the successor where it still named the
// old wrapper; a file a stop removed or a revive rewrote stays as it is. A
// successor started without a saved state shows its first sign only after it has
// started a new Claude session, so it is given that long.
TEST_F(WrapperLoop, ASuccessorThatServesTakesOverByWhatItDoesWhateverItsVersion) {
    enum class Sign { NamesItself, TakesState, PollListens };
    enum class PidFile { NamesThisWrapper, Removed, NamesARevivedWrapper };
    struct Case {
        const char* what;
        Sign sign;
        int after_seconds;
        bool state_unsaved;
        PidFile before;
        std::optional<std::uint32_t> after;
        const char* reason;
    };
    const Case cases[] = {
        {"names itself at once", Sign::NamesItself, 0, false, PidFile::NamesThisWrapper, 5151u,
         "it names itself in the pid file"},
        {"an older version takes the state late", Sign::TakesState, 25, false, PidFile::NamesThisWrapper, 5151u,
         "it took the saved state"},
        {"its poll listens", Sign::PollListens, 5, false, PidFile::NamesThisWrapper, 5151u,
         "its poll listens for alice-psyche"},
        {"cold, its poll listens after a long first session", Sign::PollListens, 100, true,
         PidFile::NamesThisWrapper, 5151u, "its poll listens for alice-psyche"},
        {"a stop removed the pid file", Sign::TakesState, 2, false, PidFile::Removed, std::nullopt,
         "it took the saved state"},
        {"a revive rewrote the pid file", Sign::TakesState, 2, false, PidFile::NamesARevivedWrapper, 4242u,
         "it took the saved state"},
    };
    const fs::path saved = wrapper_state::state_path(state(), "alice-psyche");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host = ScriptedHost{};
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
        fs::remove_all(saved);
        fs::remove(psyche_wrapper_pid_file(state(), "alice"));
        if (c.before == PidFile::NamesThisWrapper) {
            ASSERT_TRUE(write_wrapper_pid(state(), "alice", platform::current_pid()));
        } else if (c.before == PidFile::NamesARevivedWrapper) {
            ASSERT_TRUE(write_wrapper_pid(state(), "alice", 4242u));
        }
        // A folder where the state goes: it cannot be saved.
        if (c.state_unsaved) fs::create_directories(saved / "in-the-way");
        host.handoff = "/opt/new/quill";
        host.successor_takes_over = c.sign == Sign::NamesItself;
        const auto spawned = host.clock;
        host.after_sleep = [&] {
            if (host.clock - spawned < std::chrono::seconds(c.after_seconds)) return;
            if (c.sign == Sign::TakesState) fs::remove(saved);
            if (c.sign == Sign::PollListens && host.polls_of_psyche.empty()) {
                host.polls_of_psyche.insert(6161u);
                auto record = InfoJson::make("alice-psyche", "psyche", 6161u, "", PerchState::Psyche, std::nullopt,
                                             std::nullopt);
                ASSERT_TRUE(write_info_file(platform::system_disk(), state().info_file("alice-psyche"), record));
            }
        };
        host.polls = {out(msg("bob", "for whoever serves"))};
        EXPECT_EQ(run(), RunEnd::HandedOver);
        EXPECT_EQ(host.successors.size(), 1u);
        EXPECT_TRUE(host.ended.empty()) << "a successor that serves is never ended";
        EXPECT_TRUE(host.poll_args.empty()) << "two wrappers must never poll one perch";
        EXPECT_EQ(read_wrapper_pid(state(), "alice"), c.after);
        EXPECT_TRUE(logged(std::string("HANDOFF wrapper: successor pid=5151 took over (") + c.reason + ")")) << log_;
        EXPECT_TRUE(logged("HANDOFF wrapper: new pid=5151, exiting"));
        EXPECT_FALSE(logged("ending it"));
        EXPECT_TRUE(fs::exists(state().ready_file("alice-psyche")));
    }
}

// A successor that never shows a sign is taken for hung and ended for real: the
// log says whether it is gone, and never calls it a failed spawn. One that still
// runs after the end keeps any other from starting (each would take the state
// saved for one); the end is tried again at each later attempt, and once it is
// gone the next attempt starts a new successor.
TEST_F(WrapperLoop, AHungSuccessorIsEndedForRealAndNoOtherStartsWhileItRuns) {
    for (const bool ends : {true, false}) {
        SCOPED_TRACE(ends ? "ends" : "cannot be ended");
        host = ScriptedHost{};
        make_perch("alice-psyche", PerchState::Psyche, std::nullopt);
        ASSERT_TRUE(write_wrapper_pid(state(), "alice", platform::current_pid()));
        host.handoff = "/opt/new/quill";
        host.successor_takes_over = false;
        host.successor_ends = ends;
        // The first successor that cannot be ended goes by itself 150 s in.
        const auto start = host.clock;
        host.alive = [&](std::uint32_t pid) { return pid != 5151u || host.clock - start < 150s; };
        for (int i = 0; i < 250; ++i) host.polls.push_back(out(i % 2 ? "" : msg("bob", "m" + std::to_string(i))));
        host.after_poll = [&](std::size_t) { host.clock += 1s; };
        EXPECT_EQ(run(), RunEnd::CleanedUp);
        EXPECT_TRUE(logged("HANDOFF wrapper: successor pid=5151 did not take over within 30s; ending it"));
        EXPECT_TRUE(logged("HANDOFF wrapper: successor did not take over, continuing as self"));
        EXPECT_FALSE(logged("spawn failed")) << "the successor did start";
        EXPECT_EQ(resumes(), 125u) << "every message was served";
        if (ends) {
            EXPECT_TRUE(logged("HANDOFF wrapper: successor pid=5151 ended\n"));
            EXPECT_FALSE(logged("could NOT be ended"));
            // Attempts at 0 s and, after back-offs of 60 s and 120 s, at about 90 s
            // and 240 s: each successor is gone before the next starts.
            EXPECT_EQ(host.successors.size(), 3u);
            EXPECT_EQ(host.ended, (std::vector<std::uint32_t>{5151u, 5152u, 5153u}));
        } else {
            EXPECT_TRUE(logged("HANDOFF wrapper: successor pid=5151 could NOT be ended, it still runs; no other "
                               "successor is started while it does"));
            // At 0 s it was started; at about 90 s it still ran (ended again, in
            // vain: no successor started); at about 210 s it had gone, and 5152 started.
            ASSERT_EQ(host.successors.size(), 2u);
            EXPECT_EQ(host.ended, (std::vector<std::uint32_t>{5151u, 5151u, 5152u}));
        }
    }
}

TEST_F(WrapperLoop, ASuccessorStartedByAHandoffTakesOverThePidFile) {
    ASSERT_TRUE(write_wrapper_pid(state(), "alice", 1234u));
    platform::set_env("VEY_WRAPPER_HANDOFF", "1");
    WrapperState state(host, test::scratch_state(), "alice", 1200, 0, "n");
    platform::unset_env("VEY_WRAPPER_HANDOFF");
    EXPECT_EQ(read_wrapper_pid(test::scratch_state(), "alice"), platform::current_pid());
}

TEST_F(WrapperLoop, UnansweredPulseRetriesThenSwitchesToCcsForGood) {
    host.has_ccs = true;
    host.polls = {out("   \nPULSE_TRIGGER (2026-05-13T07:42:25Z)\n"), out(msg("bob", "x"))};
    host.claude = {out(""), out(""), out(""), out("[[NOTIFY]]awake[[/NOTIFY]]"), out("")};
    run();
    ASSERT_GE(host.claude_calls.size(), 5u);
    EXPECT_EQ(host.claude_calls[1].cli, "claude");
    EXPECT_EQ(host.claude_calls[2].cli, "claude");
    EXPECT_EQ(host.claude_calls[3].cli, "ccs");
    EXPECT_EQ(host.claude_calls[4].cli, "ccs") << "ccs stays for the rest of the process";
    EXPECT_EQ(host.sent, (std::vector<Sent>{{"alice", "alice-psyche", "awake"}}));
}

TEST_F(WrapperLoop, StaleSignoffsFromEarlierGenerationsAreDrained) {
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "", "<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>"));
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "bob", "keep me"));
    auto db = open_spool(state(), "alice-psyche");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE messages SET created_at = created_at - 100"));
    run();
    EXPECT_TRUE(logged("[PSYCHE] drained 1 stale init_signoff message(s)"));
    EXPECT_EQ(pending_count(state(), "alice-psyche").value_or(-1), 1);
}

TEST_F(WrapperLoop, AStopInsideTheLoopStillTakesThePerchDown) {
    struct StoppingHost : ScriptedHost {
        ChildOutcome run_inner_poll(const std::vector<std::string>&, std::chrono::seconds, bool) override {
            quill::stop("Failed to create roost directory");
        }
    } stopping;
    WrapperState state(stopping, test::scratch_state(), "alice", 1200, 0, "n");
    EXPECT_THROW(state.run(), Stop);
    EXPECT_FALSE(fs::exists(test::scratch_state().ready_file("alice-psyche")));
    EXPECT_NE(test::slurp(state.log_path).find("wrapper stopping: Failed to create roost directory"), std::string::npos);
}

TEST_F(WrapperLoop, ADropThatIsALinkToAnotherFileIsRefused) {
    const fs::path target = project_ / ".claude" / "secret.md";
    const fs::path drop = project_ / ".claude" / "alice-commune.md";
    test::spit(target, "not for the psyche");
    fs::create_symlink(target, drop);
    host.polls = {out("<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + drop.string() + "\" from=\"alice\"></EVENT>\n")};
    run();
    EXPECT_EQ(resumes(), 0u);
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(drop));
    EXPECT_TRUE(logged("[FILE-DROP] read failed kind=commune"));
}

TEST_F(WrapperLoop, FreshSentinelShortensExactlyTheNextPoll) {
    std::ofstream(state().perch("alice-psyche") / ".more-done").close();
    WrapperState state(host, test::scratch_state(), "alice", 1200, 0, "n");
    state.fire_echo_commune_if_due();
    ASSERT_TRUE(state.next_pulse_override);
    const auto shortened = *state.next_pulse_override;
    EXPECT_GE(shortened, 60u);
    EXPECT_LE(shortened, 900u);
    EXPECT_EQ(state.select_pulse_period(), shortened);
    EXPECT_EQ(state.select_pulse_period(), 1200u);
    EXPECT_TRUE(host.echo_started.empty());
}

// A message the session never took goes back to the psyche's spool as it was
// sent, ahead of the messages waiting there, and the wrapper waits longer each
// time before it polls again. A pulse is not a message and is not put back.
TEST_F(WrapperLoop, AMessageClaudeCouldNotStartForGoesBackAndTheWrapperBacksOff) {
    const std::string line = "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>";
    host.polls = {out(line + "\n"), out(line + "\n"), out(line + "\n"), out("PULSE_TRIGGER (x)\n")};
    host.claude = {out("init ok"), std::unexpected(std::string("not found")), std::unexpected(std::string("not found")),
                   out("[[REPLY]]hi[[/REPLY]]"), std::unexpected(std::string("not found")),
                   std::unexpected(std::string("not found"))};
    run();
    EXPECT_EQ(host.sent, (std::vector<Sent>{{"bob", "alice-psyche", "hi"}}));
    EXPECT_EQ(drain_non_deferred(state(), "alice-psyche").value(),
              (std::vector<std::string>{"__REPLY_TO__:bob\nhello", "__REPLY_TO__:bob\nhello"}))
        << "two failures, two put back; the pulse is not";
    std::vector<std::chrono::seconds> backoffs;
    for (const auto d : host.sleeps)
        if (d == 5s || d == 10s || d == 20s) backoffs.push_back(d);
    EXPECT_EQ(backoffs, (std::vector<std::chrono::seconds>{5s, 10s}));
    EXPECT_EQ(count("put back ahead of the waiting messages"), 2u);
    EXPECT_FALSE(logged("hello")) << "the log carries lengths, never texts";
}

// Every way a run can end without the session taking the message puts it back, as
// sent and ahead of a message already waiting; a run that answered (a marker, even
// with a failing exit code) or exited 0 with nothing to say is done with.
TEST_F(WrapperLoop, EveryWayARunCanFailPutsTheMessageBackAsSentAndOnlyThose) {
    const std::string body = "line one\nline two & <b> \"q\"\r\nend";
    const std::string printed = msg("bob", "line one<br>line two &amp; &lt;b&gt; &quot;q&quot;&#13;<br>end");
    struct Case {
        const char* name;
        ChildOutcome run;
        bool goes_back;
    };
    const Case cases[] = {
        {"could not start", std::unexpected(std::string("posix_spawn failed: No such file or directory")), true},
        {"interpreter gone", out("", 127), true},
        {"command script's program gone", out("", 9009), true},
        {"killed by a signal", out("", 137), true},
        {"time limit", ChildResult{137, "", "", true}, true},
        {"time limit, exit 0", ChildResult{0, " \n", "", true}, true},
        {"error text without a marker", out("API Error: overloaded\n", 1), true},
        {"answered", out("[[REPLY]]got it[[/REPLY]]"), false},
        {"answered, then failed", out("[[REPLY]]got it[[/REPLY]]", 1), false},
        {"answered without a marker", out("noted"), false},
        {"nothing to say", out(""), false},
    };
    for (const auto& c : cases) {
        host = ScriptedHost{};
        fresh_psyche();
        ASSERT_TRUE(spool_message(state(), "alice-psyche", "carol", "later"));
        host.polls = {out(printed)};
        host.claude = {out("init ok"), c.run};
        run();
        EXPECT_EQ(resumes(), 1u) << c.name;
        const std::vector<std::string> back{"__REPLY_TO__:bob\n" + body, "__REPLY_TO__:carol\nlater"};
        EXPECT_EQ(drain_non_deferred(state(), "alice-psyche").value(),
                  c.goes_back ? back : std::vector<std::string>{"__REPLY_TO__:carol\nlater"})
            << c.name;
        EXPECT_EQ(host.sleeps, c.goes_back ? std::vector<std::chrono::seconds>{5s} : std::vector<std::chrono::seconds>{})
            << c.name;
        EXPECT_EQ(logged("(failure 1/3), next poll in 5s"), c.goes_back) << c.name;
        EXPECT_TRUE(told_self().empty()) << c.name << ": one failure tells nobody";
    }
}

// Nothing a sender could send within the limit becomes too large to put back: a
// 4 MiB body of line feeds (16 MiB as printed) comes back byte for byte, still
// anonymous, ahead of a later message.
TEST_F(WrapperLoop, AHugeMessageGoesBackByteIdenticalAheadOfALaterOne) {
    const std::string body(4u << 20, '\n');
    std::string printed = "<EVENT type=\"msg\" from=\"\">";
    for (std::size_t i = 0; i < body.size(); ++i) printed += "<br>";
    printed += "</EVENT>\n";
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "carol", "later"));
    host.polls = {out(printed)};
    host.claude = {out("init ok"), out("", 127)};
    run();
    auto spool = Spool::open(state(), "alice-psyche");
    ASSERT_TRUE(spool);
    const auto first = spool->take_one(Waiting::NotDeferred).value();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->from_id, "");
    EXPECT_TRUE(first->body == body) << "came back as " << first->body.size() << " bytes";
    const auto second = spool->take_one(Waiting::NotDeferred).value();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "later");
    EXPECT_FALSE(logged("could NOT"));
}

// One message the session keeps failing on is tried three times in a row, then
// set aside in the spool and Self told once: which message, why, where. Another
// message in between counts on its own; an answer ends the back-off.
TEST_F(WrapperLoop, AMessageFailingThreeTimesInARowIsSetAsideAndSelfToldOnce) {
    const std::string stuck = msg("bob", "stuck");
    const std::string other = msg("dave", "other");
    host.polls = {out(stuck), out(stuck), out(other), out(stuck), out(stuck), out(stuck), out(other), out(stuck)};
    host.claude = {out("init ok")};
    for (int i = 0; i < 6; ++i) host.claude.push_back(out("", 127));
    host.claude.push_back(out("[[REPLY]]ok[[/REPLY]]"));
    host.claude.push_back(out("", 127));
    run();
    EXPECT_EQ(host.sleeps, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 80s, 160s, 5s}));
    const auto notices = told_self();
    ASSERT_EQ(notices.size(), 1u);
    std::vector<Row> aside;
    for (const auto& row : psyche_rows())
        if (row.delivered == -1) aside.push_back(row);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].from, "bob");
    EXPECT_EQ(aside[0].body, "stuck");
    const std::string spool_file = (state().perch("alice-psyche") / "spool.db").string();
    for (const std::string& part :
         {std::string("PSYCHE MESSAGE SET ASIDE"), std::string("from bob, 5 bytes"), std::string("3 times in a row"),
          std::string("exit 127 with no output"), spool_file + " as row " + std::to_string(aside[0].id)})
        EXPECT_NE(notices[0].find(part), std::string::npos) << part << " in " << notices[0];
    // bob's first run, dave's, bob's again after dave's, and bob's after the answer.
    EXPECT_EQ(count("(failure 1/3)"), 4u);
    EXPECT_EQ(count("(failure 2/3)"), 2u);
    EXPECT_EQ(count("set aside as row"), 1u);
    EXPECT_EQ(std::count(host.sent.begin(), host.sent.end(), Sent{"dave", "alice-psyche", "ok"}), 1);
}

// A signoff whose final session did not run keeps its final commune: back in the
// psyche's spool as a commune (no start drops it as a stale signoff), and Self is
// told where; on every path that runs a final session. One that ran, or a signoff
// without a final commune, keeps nothing.
TEST_F(WrapperLoop, AFinalSessionThatDidNotRunKeepsTheFinalCommune) {
    const std::string commune = "what I did\nand <why> & \"how\"";
    const std::string envelope =
        "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>" + commune +
        "</EVENT>";
    const fs::path drop = project_ / ".claude" / "alice-signoff.md";
    struct Case {
        const char* name;
        std::string printed;  // what the inner poll prints; empty: a signoff drop
        ChildOutcome final_run;
        bool kept;
    };
    const Case cases[] = {
        {"signoff event, host missing", msg("", event_line_body_escape(envelope)),
         std::unexpected(std::string("posix_spawn failed: No such file or directory")), true},
        {"signoff event, exit 127", msg("", event_line_body_escape(envelope)), out("", 127), true},
        {"signoff drop, exit 1", "", out("", 1), true},
        {"signoff drop, time limit", "", ChildResult{137, "", "", true}, true},
        {"signoff event, ended as the wrapper was asked to end", msg("", event_line_body_escape(envelope)),
         ChildResult{0, "ok", "", false, true}, true},
        {"signoff event, ran", msg("", event_line_body_escape(envelope)), out("bye"), false},
        // Without a final commune there is nothing to keep.
        {"no commune, exit 127", "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self</EVENT>\n",
         out("", 127), false},
        {"signoff drop, ran silently", "", out(""), false},
    };
    for (const auto& c : cases) {
        host = ScriptedHost{};
        fresh_psyche();
        std::string printed = c.printed;
        if (printed.empty()) {
            test::spit(drop, commune);
            printed = "<EVENT type=\"file_drop\" kind=\"signoff\" path=\"" + fs::canonical(drop).string() +
                      "\" from=\"alice\"></EVENT>\n";
        }
        host.polls = {out(printed)};
        host.claude = {out("init ok"), c.final_run};
        run();
        ASSERT_EQ(host.claude_calls.size(), 2u) << c.name;
        EXPECT_EQ(host.claude_calls[1].args[0], "-p") << c.name;
        EXPECT_FALSE(fs::exists(drop)) << c.name << ": a drop left behind would sign off the next psyche";
        const auto waiting = peek_all(state(), "alice-psyche").value();
        if (!c.kept) {
            EXPECT_TRUE(waiting.empty()) << c.name;
            EXPECT_TRUE(told_self().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(waiting.size(), 1u) << c.name;
        EXPECT_EQ(waiting[0].from_id, "") << c.name;
        EXPECT_TRUE(waiting[0].body.starts_with("COMMUNE (")) << waiting[0].body;
        EXPECT_TRUE(waiting[0].body.ends_with("\n" + commune)) << waiting[0].body;
        EXPECT_EQ(ascii_lower(waiting[0].body).find("init_signoff"), std::string::npos) << "not a signoff to drop";
        const auto notices = told_self();
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_TRUE(notices[0].starts_with("PSYCHE FINAL SESSION DID NOT RUN")) << notices[0];
        EXPECT_NE(notices[0].find((state().perch("alice-psyche") / "spool.db").string() + " as row " +
                                  std::to_string(waiting[0].id)),
                  std::string::npos)
            << notices[0];
    }
}

// A signoff from before this start never had its final session: it is drained as
// ever, but the final commune it carried reaches the new session as a commune.
TEST_F(WrapperLoop, AStaleSignoffsFinalCommuneIsKeptWhenItIsDrained) {
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "",
                              "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self<br><br>FINAL "
                              "COMMUNE:<br>first\nday</EVENT>"));
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "", "<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>"));
    ASSERT_TRUE(spool_message(state(), "alice-psyche", "",
                              "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self<br><br>FINAL "
                              "COMMUNE:<br>second day</EVENT>"));
    auto db = open_spool(state(), "alice-psyche");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("UPDATE messages SET created_at = created_at - 100"));
    run();
    EXPECT_TRUE(logged("[PSYCHE] drained 3 stale init_signoff message(s)"));
    const auto waiting = peek_all(state(), "alice-psyche").value();
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_TRUE(waiting[0].body.ends_with(":\nfirst\nday")) << waiting[0].body;
    EXPECT_TRUE(waiting[1].body.ends_with(":\nsecond day")) << waiting[1].body;
    EXPECT_TRUE(told_self().empty()) << "the psyche gets it; nothing to tell";
}

// Asked to end, the wrapper loses nothing it took: what its inner poll printed, or
// what its session was answering when the run was ended, goes back to the psyche's
// spool as it was sent, ahead of a message already waiting, with no failure counted
// and no back-off; then it ends the way it ends normally, polling nothing more. A
// pulse is no message, and a run that answered is done with.
TEST_F(WrapperLoop, AskedToEndItPutsBackWhatItTookAndEnds) {
    const std::string body = "line one\nline two & <b> \"q\"";
    const std::string printed = msg("bob", "line one<br>line two &amp; &lt;b&gt; &quot;q&quot;");
    const std::string pulse = "PULSE_TRIGGER (2026-05-13T07:42:25Z)\n";
    const auto ended = [](std::int32_t code, std::string text) {
        return ChildOutcome(ChildResult{code, std::move(text), "", false, true});
    };
    struct Case {
        const char* name;
        std::string polled;
        bool during_poll;  // asked while the inner poll ran; else while the session's run did
        ChildOutcome run;  // the session's run, when there is one
        bool goes_back;
        std::vector<Sent> sent;
    };
    const Case cases[] = {
        {"the poll printed a message", printed, true, out("[[REPLY]]no[[/REPLY]]"), true, {}},
        {"the poll printed a pulse", pulse, true, out(""), false, {}},
        {"the poll printed nothing", "", true, out(""), false, {}},
        {"the run was ended", printed, false, ended(143, ""), true, {}},
        {"the run was ended and exited 0", printed, false, ended(0, "ok"), true, {}},
        {"the run answered as it was ended", printed, false, ended(143, "[[REPLY]]got it[[/REPLY]]"), false,
         {{"bob", "alice-psyche", "got it"}}},
        {"a pulse's run was ended", pulse, false, ended(143, ""), false, {}},
    };
    for (const auto& c : cases) {
        host = ScriptedHost{};
        fresh_psyche();
        ASSERT_TRUE(spool_message(state(), "alice-psyche", "carol", "later"));
        host.polls = {out(c.polled), out(msg("dave", "never polled"))};
        host.claude = {out("init ok"), c.run};
        if (c.during_poll) host.after_poll = [&](std::size_t) { host.asked = true; };
        else host.after_claude = [&](std::size_t i) { host.asked = i == 1; };
        EXPECT_EQ(run(), RunEnd::CleanedUp) << c.name;
        EXPECT_EQ(host.poll_args.size(), 1u) << c.name;
        EXPECT_EQ(resumes(), c.during_poll ? 0u : 1u) << c.name << ": no retry, no recovery";
        std::vector<std::string> waiting{"__REPLY_TO__:carol\nlater"};
        if (c.goes_back) waiting.insert(waiting.begin(), "__REPLY_TO__:bob\n" + body);
        EXPECT_EQ(drain_non_deferred(state(), "alice-psyche").value(), waiting) << c.name;
        EXPECT_EQ(host.sent, c.sent) << c.name;
        EXPECT_TRUE(host.sleeps.empty()) << c.name << ": no back-off";
        EXPECT_FALSE(logged("(failure 1/3)")) << c.name;
        EXPECT_EQ(logged("put back ahead of the waiting messages as row"), c.goes_back) << c.name;
        EXPECT_EQ(count("wrapper asked to end"), 1u) << c.name;
        EXPECT_TRUE(logged("wrapper cleaned up")) << c.name;
        EXPECT_FALSE(fs::exists(state().ready_file("alice-psyche"))) << c.name;
        EXPECT_FALSE(logged("line one")) << "the log carries lengths, never texts";
    }
}

// A poll stopped while printing a line leaves a piece of it without its line feed:
// the wrapper takes it for no message, whether it serves on or was asked to end.
// The piece is neither given to the session nor put back (the poll kept the message,
// and the next poll prints it whole), and the log says what was dropped; a cut
// line counts as no empty poll.
TEST_F(WrapperLoop, APieceOfALineFromAStoppedPollIsNoMessage) {
    const std::string whole = msg("bob", "ping " + std::string(70000, 'x'));
    const std::string piece = whole.substr(0, 65536);
    for (const bool asked : {false, true}) {
        SCOPED_TRACE(asked ? "asked to end" : "serving on");
        host = ScriptedHost{};
        fresh_psyche();
        ASSERT_TRUE(spool_message(state(), "alice-psyche", "bob", "ping " + std::string(70000, 'x')));
        host.polls = {out(piece, 1), out(whole)};
        host.claude = {out("init ok"), out("[[REPLY]]pong[[/REPLY]]")};
        if (asked) host.after_poll = [&](std::size_t) { host.asked = true; };
        run();
        EXPECT_TRUE(logged("poll output ended in 65536 bytes without a line feed (a line cut short as the poll was "
                           "stopped): dropped, not a message"))
            << log_;
        // Serving on: the piece, the whole line, then the three empty polls that end it.
        EXPECT_EQ(host.poll_args.size(), asked ? 1u : 5u);
        ASSERT_EQ(resumes(), asked ? 0u : 1u);
        if (!asked) {
            EXPECT_NE(host.claude_calls[1].input.find(whole), std::string::npos) << "the whole line, once";
            EXPECT_EQ(host.sent, (std::vector<Sent>{{"bob", "alice-psyche", "pong"}}));
            EXPECT_TRUE(logged("poll returned no whole line (consecutive_empty=0/3"));
        }
        // Only the message the poll kept waits, whole and from its sender; nothing anonymous.
        const auto rows = peek_all(state(), "alice-psyche").value();
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].from_id, "bob");
        EXPECT_EQ(rows[0].body.size(), 70005u);
        EXPECT_FALSE(logged("put back ahead"));
    }
}

// A commune drop whose run was ended stays for a later consume, as after a failed
// run: a run that exited 0 as it was asked is not taken for done.
TEST_F(WrapperLoop, ACommuneDropWhoseRunWasEndedIsKept) {
    const fs::path drop = project_ / ".claude" / "alice-commune.md";
    test::spit(drop, "line one");
    host.polls = {out("<EVENT type=\"file_drop\" kind=\"commune\" path=\"" + fs::canonical(drop).string() +
                      "\" from=\"alice\"></EVENT>\n")};
    host.claude = {out("init ok"), ChildResult{0, "ok", "", false, true}};
    host.after_claude = [&](std::size_t i) { host.asked = i == 1; };
    run();
    EXPECT_TRUE(fs::exists(drop));
    EXPECT_TRUE(logged("(will retry on next consume)"));
    EXPECT_EQ(host.poll_args.size(), 1u);
}

}  // namespace
}  // namespace quill::wrapper
