// The hidden echo-commune run through the real binary, with the stand-in `claude`
// first on PATH: excerpt, summary, delivery to the psyche and to Self, the cursor,
// and the time limit on a summary that never answers.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "common/state_dir.h"
#include "live/commune_cursor.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/stream_process.h"

namespace quill {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test::slurp;
using test::spit;

constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* PROJECT = "/work/proj";
constexpr const char* OLD_CURSOR = "1713600000";  // 2024-04-20T08:00:00Z

const std::string USER_LINE =
    R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"role":"user","content":"fix the parser"}})";
const std::string TOOL_LINE =
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:06Z","message":{"content":[{"type":"tool_use","name":"Bash"}]}})";
const std::string REPLY_LINE =
    R"({"type":"assistant","timestamp":"2024-04-20T08:00:07Z","message":{"content":[{"type":"text","text":"done"}]}})";
const std::string STALE_LINE =
    R"({"type":"user","timestamp":"2024-04-20T07:59:59Z","message":{"content":"before the cursor"}})";

class EchoCommuneE2E : public test::FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        fs::create_directories(calls_dir());
        fs::create_directories(root() / "empty-bin");
        // Self's perch with its recorded project folder, and an old cursor.
        ASSERT_TRUE(ensure_dir(state().perch("alice")).has_value());
        ASSERT_TRUE(write_info_file(platform::system_disk(), state().info_file("alice"),
                                    InfoJson::make("alice", "live", 0, "s", PerchState::Live, std::nullopt, PROJECT)));
        spit(cursor_file(), OLD_CURSOR);
    }

    fs::path calls_dir() const { return root() / "calls"; }
    fs::path cursor_file() const { return live::last_commune_epoch_path(state(), "alice"); }
    fs::path transcript() const {
        return root() / "claude" / "projects" / encode_project_path(PROJECT) / (std::string(UUID) + ".jsonl");
    }
    fs::path call(int n) const { return calls_dir() / ("call-" + std::to_string(n)); }

    std::vector<std::pair<std::string, std::string>> env(std::vector<std::pair<std::string, std::string>> extra = {}) const {
        const fs::path standin = fs::path(QUILL_TEST_DATA).parent_path() / "standin";
        const char* path = std::getenv("PATH");
        std::vector<std::pair<std::string, std::string>> out{
            {"CLAUDE_CONFIG_DIR", (root() / "claude").string()},
            {"PATH", standin.string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"STANDIN_LOG_DIR", calls_dir().string()},
            {"QUILL_SESSION_ID", "the-caller's-session"},
        };
        for (auto& e : extra) {
            const auto same = std::ranges::find(out, e.first, &std::pair<std::string, std::string>::first);
            if (same != out.end()) same->second = std::move(e.second);
            else out.push_back(std::move(e));
        }
        return out;
    }

    test::RunResult run(std::vector<std::string> flags, std::vector<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::string> args{"_echo-commune"};
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), {UUID, "alice", "alice-psyche"});
        return test::quill(args, {}, env(std::move(extra)));
    }

    static std::int64_t pending(const std::string& id) { return pending_count(test::scratch_state(), id).value_or(0); }
    std::int64_t cursor() const { return std::stoll(slurp(cursor_file())); }
    std::vector<std::string> lines_of(const fs::path& p) const {
        std::vector<std::string> out;
        std::string text = slurp(p), line;
        for (char c : text) {
            if (c == '\n') out.push_back(std::exchange(line, {}));
            else line += c;
        }
        return out;
    }
};

TEST_F(EchoCommuneE2E, BriefReachesPsycheAndSelfAndTheCursorMoves) {
    spit(transcript(), STALE_LINE + "\n" + USER_LINE + "\r\n" + TOOL_LINE + "\n" + REPLY_LINE + "\n");
    test::StreamProcess psyche({QUILL_BIN, "poll", "alice-psyche", "listen"});
    test::StreamProcess self({QUILL_BIN, "poll", "alice", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice-psyche") && test::registered("alice"); }));

    const std::int64_t before = static_cast<std::int64_t>(now_epoch_or_zero());
    const auto r = run({"--forward-to-self"});
    const std::int64_t after = static_cast<std::int64_t>(now_epoch_or_zero());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::size_t bytes = USER_LINE.size() + 1 + REPLY_LINE.size() + 1;
    EXPECT_EQ(r.out, "echo-commune ok bytes=" + std::to_string(bytes) + " lines=2 briefs=1 exit=0\n");

    const auto to_psyche = psyche.next_line();
    ASSERT_TRUE(to_psyche.has_value()) << psyche.err();
    EXPECT_TRUE(to_psyche->starts_with(R"(<EVENT type="echo_commune" from="alice-psyche" timestamp=")")) << *to_psyche;
    EXPECT_TRUE(to_psyche->ends_with("note=\"Echo commune brief \u2014 auto-fired\">The agent fixed the parser.</EVENT>"))
        << *to_psyche;
    EXPECT_EQ(self.next_line(), to_psyche);

    EXPECT_GE(cursor(), before);
    EXPECT_LE(cursor(), after);

    // The summary child: exactly one call, its arguments, folder, environment and prompt.
    ASSERT_TRUE(fs::exists(call(1)));
    EXPECT_FALSE(fs::exists(call(2)));
    const auto args = lines_of(call(1) / "args");
    ASSERT_EQ(args.size(), 15u);
    EXPECT_EQ(args[0], "-p");
    EXPECT_EQ(args[7], "--no-session-persistence");
    EXPECT_EQ(args[12], roost::to_forward_slash(state().psyches()));
    EXPECT_EQ(args[14], roost::to_forward_slash(transcript().parent_path()));
    EXPECT_TRUE(fs::equivalent(lines_of(call(1) / "cwd").at(0), state().psyches()));
    const std::string child_env = slurp(call(1) / "env");
    EXPECT_NE(child_env.find("QUILL_ECHO_COMMUNE=1\n"), std::string::npos) << child_env;
    EXPECT_EQ(child_env.find("QUILL_SESSION_ID"), std::string::npos) << child_env;

    // The prompt names the excerpt, which holds the two conversation lines since the cursor.
    std::vector<fs::path> excerpts;
    for (const auto& e : fs::directory_iterator(state().psyches()))
        if (e.path().filename().string().starts_with("echo-input-")) excerpts.push_back(e.path());
    ASSERT_EQ(excerpts.size(), 1u);
    EXPECT_EQ(slurp(excerpts[0]), USER_LINE + "\n" + REPLY_LINE + "\n");
    EXPECT_NE(slurp(call(1) / "stdin").find(roost::to_forward_slash(excerpts[0])), std::string::npos);
}

// The summary runs in the psyche folder: with a relative state directory and
// Claude folder, the folders and the excerpt it is told of must still name the
// ones the run used, so each reaches it as an absolute path.
TEST_F(EchoCommuneE2E, RelativeFoldersReachTheSummaryAsAbsolutePaths) {
    spit(transcript(), USER_LINE + "\n");
    std::vector<std::string> args{QUILL_BIN, "_echo-commune", UUID, "alice", "alice-psyche"};
    const auto r = test::run(args, {}, env({{"VEY_HOME", "vey"}, {"CLAUDE_CONFIG_DIR", "claude"}}), 60s, root());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(fs::exists(call(1)));
    const auto child = lines_of(call(1) / "args");
    ASSERT_EQ(child.size(), 15u);
    EXPECT_EQ(child[12], roost::to_forward_slash(state().psyches()));
    EXPECT_EQ(child[14], roost::to_forward_slash(transcript().parent_path()));
    const std::string prompt = slurp(call(1) / "stdin");
    EXPECT_NE(prompt.find(roost::to_forward_slash(state().psyches()) + "/echo-input-"), std::string::npos) << prompt;
    // Its own hooks run quill there too: they are told the same folders, absolute.
    const std::string child_env = slurp(call(1) / "env");
    EXPECT_NE(child_env.find("VEY_HOME=" + fs::absolute(root() / "vey").string() + "\n"), std::string::npos) << child_env;
    EXPECT_NE(child_env.find("CLAUDE_CONFIG_DIR=" + fs::absolute(root() / "claude").string() + "\n"), std::string::npos)
        << child_env;
}

// A brief holding a carriage return still reaches Self's poll as the
// echo_commune event, not as a msg line quoting it.
TEST_F(EchoCommuneE2E, ABriefWithACarriageReturnReachesSelfAsTheEvent) {
    spit(transcript(), USER_LINE + "\n");
    test::StreamProcess self({QUILL_BIN, "poll", "alice", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }));
    const auto r = run({"--forward-to-self"},
                       {{"STANDIN_HAIKU_ANSWER", R"({"type":"result","subtype":"success","is_error":false,)"
                                                 R"("result":"fixed\r\nthe parser"})"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto line = self.next_line();
    ASSERT_TRUE(line.has_value()) << self.err();
    EXPECT_TRUE(line->starts_with(R"(<EVENT type="echo_commune" from="alice-psyche" timestamp=")")) << *line;
    EXPECT_TRUE(line->ends_with(">fixed&#13;<br>the parser</EVENT>")) << *line;
}

TEST_F(EchoCommuneE2E, WithoutForwardingOnlyThePsycheGetsTheBrief) {
    spit(transcript(), USER_LINE + "\n");
    const auto r = run({"--force"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(pending("alice-psyche"), 1);  // spooled: the psyche was not listening
    EXPECT_EQ(pending("alice"), 0);
}

TEST_F(EchoCommuneE2E, MissingTranscriptLeavesTheCursorAndAnEmptyWindowRunsNoSummary) {
    auto r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "echo-commune missing bytes=0 lines=0 briefs=0 exit=-\n");
    EXPECT_EQ(slurp(cursor_file()), OLD_CURSOR);
    EXPECT_FALSE(fs::exists(live::echo_input_path(state(), now_epoch_or_zero())));

    spit(transcript(), STALE_LINE + "\n" + TOOL_LINE + "\n");
    r = run({});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "echo-commune ok bytes=0 lines=0 briefs=0 exit=-\n");
    EXPECT_GT(cursor(), std::stoll(OLD_CURSOR));
    EXPECT_FALSE(fs::exists(call(1)));
}

// A summary that was run and gave no brief is a failed run: it says why on
// standard error and in its line (keeping the line's counts) and exits 1. The
// window is consumed all the same, so the next run does not redo it.
TEST_F(EchoCommuneE2E, FailedSummariesDeliverNothingButConsumeTheWindow) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> knobs;
        std::string why;  // in the line
        std::string err;  // on standard error
        std::string exit_text;
    };
    const Case cases[] = {
        {{{"STANDIN_HAIKU_ANSWER", R"({"type":"result","is_error":true,"result":"overloaded"})"}},
         "the summary's answer was unusable", "the answer reports an error", "0"},
        {{{"STANDIN_HAIKU_ANSWER", "not json"}}, "the summary's answer was unusable", "not a JSON document", "0"},
        {{{"STANDIN_HAIKU_ANSWER", ""}}, "the summary's answer was unusable", "not a JSON document", "0"},
        {{{"STANDIN_HAIKU_ANSWER", R"({"is_error":false,"result":"  "})"}}, "the summary gave no brief",
         "the answer holds no brief text", "0"},
        // The stand-in says nothing on standard error: the line says so, not a bare colon.
        {{{"STANDIN_HAIKU_EXIT", "1"}}, "the summary exited with code 1",
         "quill: _echo-commune: the summary failed with exit code 1 and said nothing on standard error\n", "1"},
        {{{"STANDIN_HAIKU_EXIT", "3"}}, "the summary exited with code 3",
         "quill: _echo-commune: the summary failed with exit code 3 and said nothing on standard error\n", "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        spit(cursor_file(), OLD_CURSOR);
        spit(transcript(), USER_LINE + "\n");
        const auto r = run({"--forward-to-self"}, c.knobs);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "echo-commune failed: " + c.why + "; ok bytes=" + std::to_string(USER_LINE.size() + 1) +
                             " lines=1 briefs=0 exit=" + c.exit_text + "\n");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(pending("alice-psyche"), 0);
        EXPECT_EQ(pending("alice"), 0);
        EXPECT_GT(cursor(), std::stoll(OLD_CURSOR));
    }
}

// A transcript that is there but cannot be read consumes its window (so a lasting
// fault does not stall every run on it) and briefs nothing: a failed run.
TEST_F(EchoCommuneE2E, ATranscriptThatCannotBeExcerptedFailsTheRun) {
    fs::create_directories(transcript());  // found, but a folder: opens and cannot be read
    const auto r = run({});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "echo-commune failed: the transcript could not be excerpted; io_err bytes=0 lines=0 briefs=0 exit=-\n");
    EXPECT_NE(r.err.find("the transcript could not be excerpted: "), std::string::npos) << r.err;
    EXPECT_GT(cursor(), std::stoll(OLD_CURSOR));
    EXPECT_FALSE(fs::exists(call(1)));
}

TEST_F(EchoCommuneE2E, SummaryThatNeverAnswersIsKilledAtTheLimit) {
    spit(transcript(), USER_LINE + "\n");
    const auto r = run({}, {{"STANDIN_HAIKU_HANG", "1"}, {"QUILL_ECHO_SUMMARY_LIMIT_MS", "1000"}});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.out, "echo-commune failed: the summary timed out; ok bytes=" + std::to_string(USER_LINE.size() + 1) +
                         " lines=1 briefs=0 exit=timeout\n");
    EXPECT_NE(r.err.find("killed after 1000 ms"), std::string::npos) << r.err;
    // Whatever the stand-in had started when the limit struck, it is gone now.
    const std::string pid_text = fs::exists(call(1) / "pid") ? slurp(call(1) / "pid") : "";
    if (!pid_text.empty()) {
        const pid_t standin = std::stoi(pid_text);
        EXPECT_TRUE(test::eventually([&] { return ::kill(standin, 0) != 0 && errno == ESRCH; }, 20s));
    }
    EXPECT_EQ(pending("alice-psyche"), 0);
    EXPECT_GT(cursor(), std::stoll(OLD_CURSOR));
}

TEST_F(EchoCommuneE2E, SummaryThatCannotStartFails) {
    spit(transcript(), USER_LINE + "\n");
    const auto r = run({}, {{"PATH", (root() / "empty-bin").string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("could not be started"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "echo-commune failed: the summary could not be started; ok bytes=" +
                         std::to_string(USER_LINE.size() + 1) + " lines=1 briefs=0 exit=-\n");
    EXPECT_GT(cursor(), std::stoll(OLD_CURSOR));  // the window was excerpted
}

// A brief that escaping makes too large for one message (6 MiB of carriage
// returns become 30 MiB of "&#13;") still reaches the psyche and Self: cut to fit,
// ending in a note that says so and how much was left out.
TEST_F(EchoCommuneE2E, ABriefTooLargeOnceEscapedArrivesCutWithANote) {
    spit(transcript(), USER_LINE + "\n");
    const std::size_t returns = 6u << 20;
    std::string json = R"({"type":"result","is_error":false,"result":"begin)";
    for (std::size_t i = 0; i < returns; ++i) json += "\\r";
    json += R"(end"})";
    spit(root() / "answer.json", json);
    const auto r = run({"--forward-to-self"}, {{"STANDIN_HAIKU_ANSWER_FILE", (root() / "answer.json").string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(" briefs=1 exit=0\n"), std::string::npos) << r.out;
    EXPECT_GT(cursor(), std::stoll(OLD_CURSOR));
    for (const std::string id : {"alice-psyche", "alice"}) {
        const auto rows = peek_all(state(), id);
        ASSERT_TRUE(rows && rows->size() == 1u) << id;
        const std::string& event = (*rows)[0].body;
        EXPECT_LE(event.size() + 1 + (id == "alice" ? std::string("__REPLY_TO__:alice-psyche\n").size() : 0),
                  std::size_t{16u << 20})
            << id;
        EXPECT_TRUE(event.starts_with(R"(<EVENT type="echo_commune" from="alice-psyche" )")) << id;
        EXPECT_NE(event.find(">begin&#13;&#13;"), std::string::npos) << id;
        const std::size_t kept = (event.size() - event.find(">begin") - 6) / 5;  // the escaped returns, about
        EXPECT_GT(kept, 3'000'000u) << id;
        const std::regex note(R"(<br><br>\[This brief was cut to fit one message: the last (\d+) of its (\d+) bytes were left out\.\]</EVENT>$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(event.end() - 200, event.end(), m, note)) << event.substr(event.size() - 200);
        EXPECT_EQ(std::stoull(m[2].str()), returns + 8);
        EXPECT_GT(std::stoull(m[1].str()), 3u) << "the end of the brief is what was left out";
        EXPECT_EQ(event.find("end&#13;"), std::string::npos);
    }
}

// A brief that did not reach the psyche is no success: the run says so, counts
// only the briefs delivered, exits 1 and leaves the cursor where it was, so the
// next run briefs the window again. A copy for Self that was lost fails the run
// too, but the psyche has heard of the work, so the cursor moves.
TEST_F(EchoCommuneE2E, ABriefNotDeliveredFailsTheRun) {
    struct Case {
        std::string broken;  // the perch whose spool cannot be opened
        std::string briefs;
        bool cursor_moves;
        std::string why;
    };
    const Case cases[] = {
        {"alice-psyche", "briefs=0", false, "1 of 1 briefs did not reach alice-psyche"},
        {"alice", "briefs=1", true, "a brief did not reach alice"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.broken);
        spit(cursor_file(), OLD_CURSOR);
        spit(transcript(), USER_LINE + "\n");
        fs::create_directories(state().perch(c.broken) / "spool.db");  // a folder where the database goes
        const auto r = run({"--forward-to-self"});
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_EQ(r.out, "echo-commune failed: " + c.why + "; ok bytes=" + std::to_string(USER_LINE.size() + 1) +
                             " lines=1 " + c.briefs + " exit=0\n");
        EXPECT_NE(r.err.find("the brief for " + c.broken + " was not delivered: "), std::string::npos) << r.err;
        if (c.cursor_moves) {
            EXPECT_GT(cursor(), std::stoll(OLD_CURSOR));
        } else {
            EXPECT_EQ(slurp(cursor_file()), OLD_CURSOR);
            EXPECT_NE(r.err.find("1 of 1 briefs did not reach alice-psyche; the commune cursor stays where it was"),
                      std::string::npos)
                << r.err;
        }
        // Both spools go, with SQLite's files beside them, for the next case.
        for (const std::string id : {"alice-psyche", "alice"})
            for (const auto& e : fs::directory_iterator(state().perch(id)))
                if (e.path().filename().string().starts_with("spool.db")) fs::remove_all(e.path());
    }
}

TEST_F(EchoCommuneE2E, InvalidArgumentsTouchNothing) {
    const std::vector<std::vector<std::string>> bad = {
        {"_echo-commune", "not-a-uuid", "alice", "alice-psyche"},
        {"_echo-commune", UUID, "al/ice", "al/ice-psyche"},
        {"_echo-commune", UUID, "alice", "bob-psyche"},
    };
    spit(transcript(), USER_LINE + "\n");
    for (const auto& args : bad) {
        const auto r = test::quill(args, {}, env());
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(r.out.empty());
    }
    EXPECT_FALSE(fs::exists(root() / "vey" / "psyches"));
    EXPECT_EQ(slurp(cursor_file()), OLD_CURSOR);
    EXPECT_FALSE(fs::exists(call(1)));
}

}  // namespace
}  // namespace quill
