// The summary step: the exact command, its environment, and reading the answer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "live/wrapper/echo_summary.h"
#include "platform/env.h"
#include "platform/run.h"

namespace quill::echo {
namespace {

TEST(EchoHaikuCmd, ExactArgumentsFolderAndEnvironment) {
    // The first argument becomes the working folder. It and the third argument are each passed
    // with "--add-dir".
    const auto cmd = build_haiku_cmd("/state/psyches/tracked", "/state/psyches/tracked", "/cfg/projects/-w-p");
    EXPECT_EQ(cmd.program, "claude");
    EXPECT_EQ(cmd.cwd, "/state/psyches/tracked");
    EXPECT_EQ(cmd.args, (std::vector<std::string>{
                            "-p", "--model", "haiku", "--effort", "low", "--output-format", "json",
                            "--no-session-persistence", "--disable-slash-commands", "--allowed-tools",
                            "Read Grep Glob Bash(git log:*) Bash(git diff:*) Bash(git status)", "--add-dir",
                            "/state/psyches/tracked", "--add-dir", "/cfg/projects/-w-p"}));
    // Argument 10 is the whole allowed-tools list as one space-separated argument, and its length
    // is pinned at 64 bytes.
    EXPECT_EQ(cmd.args[10].size(), 64u);

    // The environment the run hands the child: the guard set, the session id gone
    // (not merely empty), everything else inherited.
    platform::set_env("QUILL_SESSION_ID", "abc");
    platform::set_env("QUILL_ECHO_COMMUNE", "0");
    // Names in env_remove are dropped outright and env_set overrides inherited values, turning
    // QUILL_ECHO_COMMUNE from "0" into "1".
    const auto env = platform::environment_with(cmd.env_set, cmd.env_remove);
    platform::unset_env("QUILL_SESSION_ID");
    platform::unset_env("QUILL_ECHO_COMMUNE");
    const auto named = [&](std::string_view name) {
        return std::ranges::count_if(env, [&](const auto& e) { return e.first == name; });
    };
    EXPECT_EQ(named("QUILL_SESSION_ID"), 0);
    ASSERT_EQ(named("QUILL_ECHO_COMMUNE"), 1);
    EXPECT_EQ(std::ranges::find_if(env, [](const auto& e) { return e.first == "QUILL_ECHO_COMMUNE"; })->second, "1");
    // Anything not named in either list, such as PATH, is passed on once.
    EXPECT_EQ(named("PATH"), 1);
}

// parse_summary_answer takes the JSON object's "result" text and trims it. It splits at lines
// holding only the marker, with spaces allowed around it, trims each piece and drops empty ones.
// For example, "one", "two", " ", "three" gives three briefs.
TEST(EchoSummaryAnswer, Briefs) {
    struct Case {
        const char* name;
        std::string answer;
        std::vector<std::string> briefs;
    };
    // m holds JSON "\n" escapes, so in the decoded result the marker stands on a line of its own.
    const std::string m = "\\n=== NEXT BRIEF ===\\n";
    const Case cases[] = {
        {"one brief", R"({"type":"result","is_error":false,"result":"Fixed the parser.\nNext: tests."})",
         {"Fixed the parser.\nNext: tests."}},
        {"trimmed", R"({"result":"  \n brief \n"})", {"brief"}},
        {"split at markers", R"({"result":"one)" + m + "two" + m + R"( )" + m + R"(three"})", {"one", "two", "three"}},
        {"marker with spaces", R"({"result":"a\n  === NEXT BRIEF ===  \nb"})", {"a", "b"}},
        {"marker inside a line is text", R"({"result":"a === NEXT BRIEF === b"})", {"a === NEXT BRIEF === b"}},
        {"empty result", R"({"result":""})", {}},
        {"blank result", R"({"result":" \n\t "})", {}},
        {"only markers", R"({"result":"=== NEXT BRIEF ===\n=== NEXT BRIEF ==="})", {}},
        {"is_error false", R"({"is_error":false,"result":"x"})", {"x"}},
        {"surrounding white space", "\n  {\"result\":\"x\"}\n", {"x"}},
    };
    for (const auto& c : cases) {
        const auto r = parse_summary_answer(c.answer);
        ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error();
        EXPECT_EQ(*r, c.briefs) << c.name;
    }
}

TEST(EchoSummaryAnswer, Failures) {
    // Rejected: empty or non-JSON text, a non-object, is_error true, no result, a result that is
    // not a string, and text after the object.
    for (const char* answer : {"", "not json", "[1]", R"({"is_error":true,"result":"x"})", R"({"is_error":false})",
                               R"({"result":5})", R"({"result":"x"} trailing)"})
        EXPECT_FALSE(parse_summary_answer(answer).has_value()) << answer;
}

TEST(EchoSummaryPrompt, NamesTheExcerptAndTheMarker) {
    // The prompt must carry the excerpt's full path, BRIEF_MARKER and the agent's name in double
    // quotes.
    const std::string prompt = build_prompt("/s/psyches/tracked/echo-input-5.jsonl", "alice");
    EXPECT_NE(prompt.find("/s/psyches/tracked/echo-input-5.jsonl"), std::string::npos);
    EXPECT_NE(prompt.find(BRIEF_MARKER), std::string::npos);
    EXPECT_NE(prompt.find("\"alice\""), std::string::npos);
}

TEST(EchoSummaryLimit, DefaultAndOverride) {
    // Unset first so the default case does not pick up a value left in the environment.
    platform::unset_env(std::string(SUMMARY_LIMIT_ENV));
    EXPECT_EQ(summary_time_limit(), std::chrono::minutes(10));
    // The variable gives milliseconds. Zero, a negative value, text with a non-digit and empty
    // text all fall back to 600000, the ten-minute default.
    for (const auto& [text, ms] : std::vector<std::pair<std::string, long long>>{
             {"250", 250}, {"0", 600000}, {"-5", 600000}, {"12x", 600000}, {"", 600000}}) {
        platform::set_env(std::string(SUMMARY_LIMIT_ENV), text);
        EXPECT_EQ(summary_time_limit().count(), ms) << text;
    }
    platform::unset_env(std::string(SUMMARY_LIMIT_ENV));
}

}  // namespace
}  // namespace quill::echo
