/*
 * Tests psyche versioning: reading and writing the status record, the git naming helpers, and
 * saving a psyche's context into a git repository kept in the psyches folder. The GitHistory
 * fixture writes `<id>.md` and calls save_psyche_context_git, then inspects the result with real
 * git run in that folder. The generation in the status record sets each commit's "g" number, which
 * is 1 when no status exists. Commits are numbered within a generation, and the first commit of a
 * generation is tagged. Failure paths cover a missing identity and a missing git binary.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/state_dir.h"
#include "common/roost.h"
#include "common/spool.h"
#include "live/payload.h"
#include "live/versioning.h"
#include "support/live_fixture.h"
#include "support/run_process.h"

namespace quill::live {
namespace {

namespace fs = std::filesystem;
using test::spit;

// A status is accepted only as a single JSON object. generation must be an integer literal from 0
// to 4294967295, so 2e0 fails even though it equals 2. session_name and last_started must be
// strings, and extra keys are allowed. A key repeated within one object, at any depth, rejects the
// record, but the same key in sibling objects does not.
TEST(PsycheStatusText, Table) {
    const struct {
        const char* text;
        std::optional<std::uint32_t> gen;
    } cases[] = {
        {R"({"generation":2,"session_name":"s","last_started":"t"})", 2},
        {"{\n \"last_started\": \"t\", \"generation\": 0, \"session_name\": \"s\", \"extra\": [1]\n}", 0},
        {R"({"generation":4294967295,"session_name":"s","last_started":"t"})", 4294967295u},
        {R"({"generation":-1,"session_name":"s","last_started":"t"})", std::nullopt},
        {R"({"generation":4294967296,"session_name":"s","last_started":"t"})", std::nullopt},
        {R"({"generation":2.5,"session_name":"s","last_started":"t"})", std::nullopt},
        {R"({"generation":2e0,"session_name":"s","last_started":"t"})", std::nullopt},
        {R"({"generation":"2","session_name":"s","last_started":"t"})", std::nullopt},
        {R"({"generation":2,"session_name":"s"})", std::nullopt},
        {R"({"generation":2,"session_name":1,"last_started":"t"})", std::nullopt},
        {R"({"generation":2,"generation":3,"session_name":"s","last_started":"t"})", std::nullopt},
        {R"({"generation":2,"session_name":"s","last_started":"t","x":{"a":1,"a":2}})", std::nullopt},
        {R"({"generation":2,"session_name":"s","last_started":"t","x":[{"a":1},{"a":2}]})", 2},
        {R"([1])", std::nullopt},
        {R"({"generation":2,"session_name":"s","last_started":"t"} {})", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto status = parse_psyche_status(c.text);
        EXPECT_EQ(status ? std::optional(status->generation) : std::nullopt, c.gen) << c.text;
    }
    // Rendering writes keys in a fixed order and leaves period out when it is absent. The exact
    // string is compared.
    const PsycheStatus s{7, "ag-psyche-0-00-00", "2026-01-01T00:00:00Z", std::nullopt};
    EXPECT_EQ(render_psyche_status(s), R"({"generation":7,"session_name":"ag-psyche-0-00-00","last_started":"2026-01-01T00:00:00Z"})");
    const auto back = parse_psyche_status(render_psyche_status(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->session_name, s.session_name);
    EXPECT_EQ(back->period, std::nullopt);

    // The recorded period travels last and survives a round trip; a bad one is ignored, not fatal.
    const PsycheStatus with_period{7, "n", "t", 3600};
    EXPECT_EQ(render_psyche_status(with_period), R"({"generation":7,"session_name":"n","last_started":"t","period":3600})");
    EXPECT_EQ(parse_psyche_status(render_psyche_status(with_period))->period, 3600u);
    // A period that is not a positive integer is dropped to nullopt while the rest still parses.
    for (const char* bad : {"0", "-5", "\"60\"", "1.5"}) {
        const auto parsed = parse_psyche_status(std::string(R"({"generation":1,"session_name":"n","last_started":"t","period":)") + bad + "}");
        ASSERT_TRUE(parsed) << bad;
        EXPECT_EQ(parsed->period, std::nullopt) << bad;
    }
}

TEST(GitNames, Table) {
    EXPECT_EQ(git_commit_message("scout", 2, 3), "scout g2 #3");
    EXPECT_EQ(git_generation_grep("scout", 2), "--grep=^scout g2 #");
    EXPECT_EQ(git_generation_tag("scout", 2), "scout-gen-2");
    const struct {
        const char* text;
        std::uint64_t lines;
    } cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\nb\n", 2}, {"\n", 1}, {"\n\n", 2}};
    // A final line feed does not start another line, but a lone "\n" still counts as one line.
    for (const auto& c : cases) EXPECT_EQ(count_output_lines(c.text), c.lines) << c.text;
}

class GitHistory : public test::LiveFixture {
protected:
    // git's answer in the psyche folder (standard output, trimmed of its last line feed).
    std::string git(std::vector<std::string> args) {
        args.insert(args.begin(), "git");
        // Runs with a 30-second limit and fails the test on a non-zero exit.
        const auto r = test::run(args, {}, {}, std::chrono::seconds(30), state().psyches());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::string out = r.out;
        if (out.ends_with('\n')) out.pop_back();
        return out;
    }
    void save(const std::string& id, const std::string& context) {
        spit(state().psyches() / (id + ".md"), context);
        (void)save_psyche_context_git(state(), id);
    }
};

TEST_F(GitHistory, FirstSaveInitsCommitsAndTags) {
    save("scout", "one\n");
    EXPECT_TRUE(fs::exists(state().psyches() / ".git"));
    EXPECT_EQ(git({"log", "--format=%s"}), "scout g1 #1");
    EXPECT_EQ(git({"tag", "-l"}), "scout-gen-1");
    EXPECT_EQ(git({"show", "--name-only", "--format="}), "scout.md");
}

TEST_F(GitHistory, NumbersRunWithinGenerationAndTagStaysOnFirst) {
    // Generation 2 is recorded before the first save, so every commit is "g2" and the tag is
    // scout-gen-2 rather than generation 1.
    ASSERT_TRUE(write_psyche_status(state(), "scout", {2, "s", "t", std::nullopt}));
    save("scout", "a\n");
    save("scout", "b\n");
    save("scout", "b\n");  // nothing changed: the commit fails and uses no number
    spit(state().psyches() / "scout-memformat.xml", "<m/>");
    spit(state().psyches() / "scout.log", "log\n");
    save("scout", "c\n");
    // The failed commit of unchanged content uses no number, so three commits are #1 to #3. The
    // tag stays on the root commit.
    EXPECT_EQ(git({"log", "--format=%s"}), "scout g2 #3\nscout g2 #2\nscout g2 #1");
    EXPECT_EQ(git({"tag", "-l"}), "scout-gen-2");
    EXPECT_EQ(git({"rev-list", "-n1", "scout-gen-2"}), git({"rev-list", "--max-parents=0", "HEAD"}));
    // scout's memformat and log files are committed with scout.md as the agent's own files.
    EXPECT_EQ(git({"show", "--name-only", "--format="}), "scout-memformat.xml\nscout.log\nscout.md");
}

TEST_F(GitHistory, SuffixIdKeepsItsOwnCount) {
    save("ba", "x\n");
    save("ba", "y\n");
    save("a", "z\n");
    // "a" starts at #1 although "ba" already has two commits, because its count matches only
    // subjects that begin with "a g1 #".
    EXPECT_EQ(git({"log", "-1", "--format=%s"}), "a g1 #1");
}

TEST_F(GitHistory, IdStartingWithDashIsVersioned) {
    // An id beginning with '-' must still be committed and listed under its own name.
    save("-x", "x\n");
    EXPECT_EQ(git({"log", "--format=%s"}), "-x g1 #1");
    EXPECT_EQ(git({"show", "--name-only", "--format="}), "-x.md");
}

// The repository is every agent's: a save commits its own agent's files and
// leaves what another agent has staged where it was.
TEST_F(GitHistory, ACommitHoldsOnlyItsAgentsFiles) {
    save("scout", "a\n");
    spit(state().psyches() / "other.md", "staged by another agent\n");
    git({"add", "other.md"});
    save("scout", "b\n");
    EXPECT_EQ(git({"show", "--name-only", "--format="}), "scout.md");
    // other.md is still staged after scout's commit.
    EXPECT_EQ(git({"diff", "--cached", "--name-only"}), "other.md");
    save("scout", "b\n");  // nothing of scout's changed: no commit, and no failure either
    EXPECT_EQ(git({"log", "--format=%s"}), "scout g1 #2\nscout g1 #1");
    // A save with nothing to commit still reports success.
    ASSERT_TRUE(save_psyche_context_git(state(), "scout"));
}

TEST_F(GitHistory, WithoutAnIdentityTheFailedCommitIsReported) {
    EXPECT_EQ(git_identity_problem(state().disk(), state().psyches()), std::nullopt);
    without_git_identity();
    // The check reports a problem once no identity is set, and also when the folder holds no
    // repository.
    EXPECT_NE(git_identity_problem(state().disk(), state().psyches()), std::nullopt);
    EXPECT_NE(git_identity_problem(state().disk(), root() / "no-repository-here"), std::nullopt);
    spit(state().psyches() / "scout.md", "a\n");
    const auto saved = save_psyche_context_git(state(), "scout");
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().starts_with("git did not commit the context of scout: ")) << saved.error();
    // The reason is the last non-empty line of the output, trimmed. An empty output falls back to
    // the exit status.
    EXPECT_EQ(git_failure_reason("hint: x\nfatal: no email was given\n", 128), "fatal: no email was given");
    EXPECT_EQ(git_failure_reason("\n  nothing added\r\n", 1), "nothing added");
    EXPECT_EQ(git_failure_reason("", 1), "exit status 1");
}

TEST_F(GitHistory, MissingGitWarnsReadySelfOnce) {
    make_perch("ag", std::string("BUSY"), true);
    make_perch("quiet", std::string("BUSY"), false);
    const fs::path empty = root() / "empty-path";
    fs::create_directories(empty);
    // With PATH pointing at an empty folder git cannot be found, so no repository is made.
    set_saved("PATH", empty.string());
    save("ag", "ctx\n");
    save("quiet", "ctx\n");
    EXPECT_FALSE(fs::exists(state().psyches() / ".git"));
    const auto rows = peek_all(state(), "ag");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    // The warning is spooled from the agent's psyche to the ready agent "ag" only; the non-ready
    // "quiet" gets no spool at all.
    EXPECT_EQ((*rows)[0].from_id, "ag-psyche");
    EXPECT_EQ((*rows)[0].body, MISSING_GIT_WARNING);
    EXPECT_EQ(MISSING_GIT_WARNING.size(), 122u);
    EXPECT_FALSE(fs::exists(state().perch("quiet") / "spool.db"));
}

}  // namespace
}  // namespace quill::live
