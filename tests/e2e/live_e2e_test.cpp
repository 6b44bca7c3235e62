// The live-agent commands through the real binary: commune to a listening psyche,
// signoff and its old forms, context save / download / clear with git, the lists,
// pulse-wait, the read-only self lookup, and bad ids against every handler.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "common/state_dir.h"
#include "common/roost.h"
#include "common/types.h"
#include "support/fork_child.h"
#include "support/live_fixture.h"
#include "support/quill_run.h"
#include "support/stream_process.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class LiveE2E : public test::LiveFixture {
protected:
    static test::RunResult q(std::vector<std::string> args, const std::string& input = {},
                             const std::vector<std::pair<std::string, std::string>>& env = {}) {
        return test::quill(std::move(args), input, env);
    }
    // Every regular file under the test's folder, as paths relative to it.
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(root()))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root()).string());
        std::ranges::sort(out);
        return out;
    }
};

TEST_F(LiveE2E, CommuneReachesListeningPsyche) {
    test::StreamProcess poll({QUILL_BIN, "poll", "ag-psyche", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("ag-psyche"); }));
    auto r = q({"live", "commune", "ag", "hello", "world"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"psyche_id\":\"ag-psyche\",\"delivered\":true}\n");
    const std::regex commune(R"(<EVENT type="msg"[^>]*>COMMUNE \([^)]*\): (.*)</EVENT>)");
    auto line = poll.next_line();
    ASSERT_TRUE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(*line, m, commune)) << *line;
    EXPECT_EQ(m[1], "hello world");

    r = q({"live", "commune", "ag"}, "\n  from stdin & <more>\n\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    line = poll.next_line();
    ASSERT_TRUE(line && std::regex_match(*line, m, commune)) << line.value_or("(none)");
    EXPECT_EQ(m[1], "from stdin &amp; &lt;more&gt;");
    EXPECT_TRUE(fs::exists(project() / ".claude" / "LIVE_AGENT_IDS.json"));

    poll.signal(SIGTERM);
    EXPECT_TRUE(poll.wait());
}

TEST_F(LiveE2E, BadIdsAreRefusedEverywhere) {
    const auto before = files();
    for (const auto& bad : test::bad_ids()) {
        const std::vector<std::vector<std::string>> commands = {
            {"live", "commune", bad, "hi"},       {"live", "signoff", bad},           {"signoff", bad},
            {"stash", bad},                       {"live", "amend-signoff", bad, "n"}, {"live", "context-save", bad, "s"},
            {"live", "psyche-download", bad},     {"live", "clear-psyche", bad},
        };
        for (const auto& args : commands) {
            const auto r = q(args);
            EXPECT_EQ(r.exit_code, 1) << args[1] << " " << bad;
            EXPECT_NE(r.err.find("invalid agent_id '" + bad + "': must match [A-Za-z0-9_-]{1,64}\n"), std::string::npos)
                << r.err;
            EXPECT_EQ(r.out, "");
        }
        const auto spec = q({"live", "pick-spec", "--resolve", bad});
        EXPECT_EQ(spec.exit_code, 0);
        EXPECT_NE(spec.out.find("\"error\":\"invalid id: invalid agent_id '"), std::string::npos) << spec.out;
    }
    EXPECT_EQ(files(), before);
    EXPECT_FALSE(fs::exists(root() / "x"));
}

// An empty body is refused before the state directory is looked at: it is not
// even created.
TEST_F(LiveE2E, EmptyBodiesCreateNoStateDirectory) {
    const fs::path home = root() / "vey";  // VEY_HOME, not created yet
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string expect;
    };
    const Case cases[] = {
        {{"live", "amend-signoff", "ag", " ", "\t"}, "", "empty amendment body"},
        // Without SELF_ID the session's own agent would be looked up: not for an empty body.
        {{"live", "commune"}, " \n ", "empty commune body"},
        {{"live", "commune"}, "bad \xc3\x28", "commune body is not UTF-8 text"},
        {{"live", "commune", "ag"}, "", "empty commune body"},
    };
    for (const auto& c : cases) {
        const auto r = q(c.args, c.input);
        EXPECT_EQ(r.exit_code, 1) << c.expect;
        EXPECT_EQ(r.err, "quill: " + c.expect + "\n");
        EXPECT_FALSE(fs::exists(home)) << c.expect;
        std::error_code ec;
        fs::remove_all(home, ec);
    }
}

TEST_F(LiveE2E, SignoffFormsAndWords) {
    make_perch("ag", std::string("BUSY"), true);
    make_perch("ag-psyche", std::string("BUSY"), true, PerchState::Psyche);
    auto r = q({"live", "signoff", "ag", "-m", "last words"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"self_id\":\"ag\",\"stopped\":true,\"has_psyche\":true}\n");
    EXPECT_FALSE(fs::exists(state().ready_file("ag")));

    r = q({"live", "signoff", "ag", "perhaps"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quill: invalid HAS_PSYCHE 'perhaps': expected true or false\n");

    for (const char* word : {"signoff", "stash"}) {
        r = q({word, "ag", "false"});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, std::string("quill: `") + word + "` is deprecated; use `live signoff` instead\n");
        EXPECT_EQ(r.out, "{\"self_id\":\"ag\",\"stopped\":true,\"has_psyche\":false}\n");
    }
}

// A signoff whose event the psyche could not get (its spool cannot be opened) is
// no success: Self is stopped all the same, but the run says the psyche was not
// told, exits 1 and leaves the commune cursor where it was.
TEST_F(LiveE2E, ASignoffThePsycheDidNotGetFails) {
    make_perch("ag", std::string("BUSY"), true);
    make_perch("ag-psyche", std::string("BUSY"), true, PerchState::Psyche);
    fs::create_directories(state().perch("ag-psyche") / "spool.db");  // a folder where the database goes
    const auto r = q({"live", "signoff", "ag", "-m", "last words"});
    EXPECT_EQ(r.exit_code, 1);
    // Self is stopped all the same, as its record says.
    EXPECT_EQ(r.out, "{\"self_id\":\"ag\",\"stopped\":true,\"has_psyche\":true}\n");
    EXPECT_TRUE(r.err.starts_with("quill: ag is signed off, but ag-psyche was not told: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("; the final commune was not kept either\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_FALSE(fs::exists(state().ready_file("ag")));
    EXPECT_FALSE(fs::exists(state().perch("ag") / ".last-commune-epoch"));
}

// A signoff after the agent was stopped (its psyche perch there, not ready) tells
// no psyche and leaves the cursor. With a final commune it says so in one line and
// exits 1, keeping the words in the psyche's spool, where the next poll of the
// psyche perch finds them as a commune; without one it loses nothing and succeeds.
TEST_F(LiveE2E, ASignoffToAStoppedPsycheSaysSoAndKeepsItsWords) {
    const std::string json = "{\"self_id\":\"ag\",\"stopped\":true,\"has_psyche\":true}\n";
    const std::string head = "quill: ag is signed off, but ag-psyche was not told: its perch is not ready";
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err;  // the whole of it, or with `err_end` its start
        std::string err_end;
    };
    const std::string deprecated = "quill: `signoff` is deprecated; use `live signoff` instead\n";
    // Words that would be lost fail the signoff, kept; without words a psyche that
    // is not ready is simply not told, and nothing is lost.
    const Case cases[] = {
        {{"live", "signoff", "ag", "-m", "last\nwords"}, 1, head,
         "; the final commune (10 bytes) is kept in " + (state().perch("ag-psyche") / "spool.db").string() +
             " for its next start\n"},
        {{"live", "signoff", "ag"}, 0, "", ""},
        {{"live", "signoff", "ag", "-m", " "}, 0, "", ""},
        {{"signoff", "ag"}, 0, deprecated, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        make_perch("ag", std::string("BUSY"), true);
        make_perch("ag-psyche", std::string("BUSY"), false, PerchState::Psyche);
        const auto r = q(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, json);
        if (c.err_end.empty()) {
            EXPECT_EQ(r.err, c.err);
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
            EXPECT_TRUE(r.err.ends_with(c.err_end)) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
        EXPECT_FALSE(fs::exists(state().ready_file("ag")));
        EXPECT_FALSE(fs::exists(state().perch("ag") / ".last-commune-epoch"));
    }
    // The words wait for the psyche, once, as a commune (its line break a mark, as
    // in any message).
    const auto next = q({"poll", "ag-psyche", "--once"});
    EXPECT_EQ(next.exit_code, 0) << next.err;
    EXPECT_TRUE(next.out.starts_with("<EVENT type=\"msg\" from=\"\">COMMUNE (")) << next.out;
    EXPECT_TRUE(next.out.ends_with("FINAL COMMUNE (kept from Self's signoff; the final session did not run):<br>"
                                   "last<br>words</EVENT>\n"))
        << next.out;
    EXPECT_EQ(std::count(next.out.begin(), next.out.end(), '\n'), 1) << next.out;

    // An agent with no psyche perch, signing off without words, had no psyche to tell.
    make_perch("bg", std::string("BUSY"), true);
    const auto plain = q({"live", "signoff", "bg"});
    EXPECT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    EXPECT_FALSE(fs::exists(state().perch("bg-psyche")));
}

TEST_F(LiveE2E, ContextSaveDownloadAndClear) {
    auto r = q({"live", "context-save", "ag", "worked", "on", "parsing"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    spit(state().psyches() / "ag-memformat.xml", "<m/>\n");
    r = q({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("<memformat>\n<m/>\n</memformat>\n\n\n\n## Context Save (")) << r.out;
    EXPECT_TRUE(r.out.ends_with(")\nworked on parsing\n")) << r.out;

    r = q({"live", "amend-signoff", "ag", "  one", "more  "});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(slurp(state().psyches() / "ag.md").ends_with(")\none more\n"));

    // A running wrapper (any process of this program under the recorded pid) blocks the clear.
    test::StreamProcess wrapper({QUILL_BIN, "poll", "zz", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("zz"); }));
    spit(state().status() / ".psyche-wrapper-ag.pid", std::to_string(wrapper.pid()));
    r = q({"live", "clear-psyche", "ag"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("is running"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(state().psyches() / "ag.md"));
    wrapper.signal(SIGTERM);
    ASSERT_TRUE(wrapper.wait());

    r = q({"live", "clear-psyche", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("Removed " + (state().psyches() / "ag.md").string() + "\n"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(state().psyches() / "ag.md"));
    EXPECT_FALSE(fs::exists(state().psyches() / "ag-memformat.xml"));
    r = q({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quill: no psyche context for ag\n");
    // The history still holds the text.
    const auto shown = test::run({"git", "-C", state().psyches().string(), "show", "HEAD~1:ag.md"});
    EXPECT_NE(shown.out.find("worked on parsing"), std::string::npos) << shown.err;
}

// A summary piped in, as commune takes its body, is saved as the words are; with
// neither words nor input the context is committed as it stands.
TEST_F(LiveE2E, ContextSaveTakesTheSummaryFromStandardInput) {
    auto r = q({"live", "context-save", "ag"}, "\n  piped summary\nline two\n\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string saved = slurp(state().psyches() / "ag.md");
    EXPECT_NE(saved.find("## Context Save ("), std::string::npos) << saved;
    EXPECT_TRUE(saved.ends_with(")\npiped summary\nline two\n")) << saved;
    r = q({"live", "context-save", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(slurp(state().psyches() / "ag.md"), saved);
    r = q({"live", "context-save", "ag", "words"}, "ignored input");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(slurp(state().psyches() / "ag.md").ends_with(")\nwords\n"));
}

// A save with nothing to save (no words, nothing or only white space on standard
// input, and no stored context) is refused as an empty commune is, and touches
// nothing; with a stored context the same call still commits it as it stands.
TEST_F(LiveE2E, AnEmptyContextSaveWithoutAStoredContextIsRefused) {
    struct Case {
        std::vector<std::string> args;
        std::string input;
    };
    const Case cases[] = {
        {{"live", "context-save", "ag"}, ""},
        {{"live", "context-save", "ag"}, " \n\t\n"},
        {{"live", "context-save", "ag", " ", "\t"}, "ignored input"},
    };
    const auto before = files();
    for (const auto& c : cases) {
        const auto r = q(c.args, c.input);
        EXPECT_EQ(r.exit_code, 1) << c.input;
        EXPECT_EQ(r.err, "quill: empty context-save summary: ag has no stored context to save\n");
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(home() / "psyches")) << c.input;
        EXPECT_FALSE(fs::exists(home() / "status")) << c.input;
        EXPECT_EQ(files(), before) << c.input;
    }

    ASSERT_EQ(q({"live", "context-save", "ag", "kept"}).exit_code, 0);
    const std::string saved = slurp(state().psyches() / "ag.md");
    const auto r = q({"live", "context-save", "ag"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "Saved context of ag\n");
    EXPECT_EQ(slurp(state().psyches() / "ag.md"), saved);
}

// Without a git identity nothing claims a commit that did not happen: doctor warns
// beforehand, context-save says the text was kept but not committed, and
// amend-signoff keeps its amendment and warns.
TEST_F(LiveE2E, WithoutAGitIdentityNoSaveClaimsACommit) {
    EXPECT_TRUE(q({"doctor"}).out.find("\nok   git: ") != std::string::npos);
    without_git_identity();
    const auto doctor = q({"doctor"});
    EXPECT_NE(doctor.out.find("\nwarn git: "), std::string::npos) << doctor.out;
    EXPECT_NE(doctor.out.find("no identity"), std::string::npos) << doctor.out;

    const auto saved = q({"live", "context-save", "ag", "worked"});
    EXPECT_EQ(saved.exit_code, 1);
    EXPECT_EQ(saved.out, "");
    EXPECT_TRUE(saved.err.starts_with("quill: the context was written but git did not commit the context of ag: "))
        << saved.err;
    EXPECT_NE(slurp(state().psyches() / "ag.md").find("worked"), std::string::npos);

    const auto amended = q({"live", "amend-signoff", "ag", "later"});
    EXPECT_EQ(amended.exit_code, 0) << amended.err;
    EXPECT_EQ(amended.out, "Amended context of ag\n");
    EXPECT_TRUE(amended.err.starts_with("quill: warning: git did not commit the context of ag: ")) << amended.err;
    EXPECT_NE(test::run({"git", "-C", state().psyches().string(), "log"}).exit_code, 0) << "no commit was made";
}

TEST_F(LiveE2E, UnreadableFilesAreReportedAndNothingIsWritten) {
    spit(state().psyches() / "ag.md", "ok\xff\n");
    auto r = q({"live", "psyche-download", "ag"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quill: cannot read " + (state().psyches() / "ag.md").string() + " as UTF-8 text\n");
    r = q({"live", "context-save", "ag", "more"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("quill: failed to read context file: ")) << r.err;

    spit(state().psyches() / "ag.md", "fine\n");
    spit(state().status() / "ag.json", R"({"generation":1,"generation":2,"session_name":"s","last_started":"t"})");
    for (const auto& args : std::vector<std::vector<std::string>>{{"live", "context-save", "ag", "more"},
                                                                   {"live", "amend-signoff", "ag", "more"}}) {
        r = q(args);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.err, "quill: status file " + (state().status() / "ag.json").string() + " does not parse\n");
    }
    EXPECT_EQ(slurp(state().psyches() / "ag.md"), "fine\n");
    EXPECT_FALSE(fs::exists(state().psyches() / ".git"));
}

TEST_F(LiveE2E, ListsAndPulseWait) {
    auto r = q({"live", "list"});
    EXPECT_EQ(r.out, "No live agents\n");
    make_perch("ag", std::string("BUSY"), true);
    make_perch("ag-psyche", std::string("BUSY"), true, PerchState::Psyche);
    make_perch("plain", std::string("BUSY"), true, PerchState::Listener);
    r = q({"live", "list"});
    EXPECT_EQ(r.out, "ag  online  psyche:ready  wrapper:dead\n");
    spit(state().status() / ".psyche-wrapper-ag.pid", "4294967295");
    r = q({"live", "list-psyches"});
    EXPECT_EQ(r.out, "ag-psyche  wrapper_pid:4294967295  dead\n");

    r = q({"live", "pulse-wait", "0"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(std::regex_match(r.out, std::regex(R"(PULSE_TRIGGER \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\)\n)"))) << r.out;
}

TEST_F(LiveE2E, OmittedSelfIdIsFoundWithoutWriting) {
    fs::create_directories(state().perch("me"));
    write_info_file(platform::system_disk(), state().info_file("me"),
                    InfoJson::make("me", "listen", 1, "S-42", PerchState::Live, std::nullopt, std::nullopt));
    spit(state().ready_file("me"), "");
    spit(state().psyches() / "me.md", "mine\n");
    const std::string record = slurp(state().info_file("me"));
    auto r = q({"live", "psyche-download"}, "", {{"QUILL_SESSION_ID", "S-42"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "mine\n");
    r = q({"live", "commune"}, "hi", {{"QUILL_SESSION_ID", "S-other"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quill: no live agent for this session (pass SELF_ID)\n");
    EXPECT_EQ(slurp(state().info_file("me")), record);
    EXPECT_FALSE(fs::exists(state().roost() / ".session-cache"));
}

}  // namespace
}  // namespace quill
