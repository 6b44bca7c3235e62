/*
 * Tests for adding dated sections to an agent's stored context file. It covers appending
 * "Post-Signoff Amendment" and "Context Save" sections, the cursor and git commit that follow a
 * write, refusals that must leave files untouched, and eight forked writers racing on one file.
 * Section times come from the clock, so untimed turns each one into "(T)" before exact comparison.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/state_dir.h"
#include "common/roost.h"
#include "live/amend.h"
#include "live/payload.h"
#include "support/fork_child.h"
#include "support/live_fixture.h"
#include "support/tz.h"

namespace quill::live {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// The text with every "(<time>)" of a section heading replaced by "(T)".
std::string untimed(const std::string& text) {
    // Matches only a bracketed local time with seconds and a numeric offset such as "-08:00". A
    // "Z" suffix or a missing seconds field would stay unreplaced and make the comparison fail.
    return std::regex_replace(text, std::regex(R"(\(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\))"), "(T)");
}

TEST(DatedSection, Composition) {
    // Trailing white space of the old text (" \n\n\t" after "b") is cut back to the last line end.
    // Exactly one blank line then comes before the heading, and the body ends with a newline.
    EXPECT_EQ(append_dated_section("# a\nb\n \n\n\t", "Post-Signoff Amendment", "T", "m"),
              "# a\nb\n\n## Post-Signoff Amendment (T)\nm\n");
    // Empty old text still gets the two-newline separator, so the result starts with "\n\n".
    EXPECT_EQ(append_dated_section("", "Context Save", "T", "m"), "\n\n## Context Save (T)\nm\n");
}

class Amend : public test::LiveFixture {};

TEST_F(Amend, AppendsSectionsMovesCursorAndCommits) {
    fs::create_directories(state().perch("ag"));
    spit(context_file(state(), "ag"), "# baseline context\nprior state\n  \n\n");
    // Pacific time is forced so the offset check below can require -07:00 or -08:00, whichever the
    // date falls in.
    test::with_tz("America/Los_Angeles", [] {
        ASSERT_TRUE(amend_signoff_result(test::scratch_state(), "ag", "post-signoff note"));
        // Surrounding blank lines and spaces are trimmed, but the inner line break stays: the
        // stored body is "first\nsecond".
        ASSERT_TRUE(amend_signoff_result(test::scratch_state(), "ag", "  \n first\nsecond \n "));
    });
    const std::string text = slurp(context_file(state(), "ag"));
    EXPECT_TRUE(std::regex_search(text, std::regex(R"(\(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d-0[78]:00\))"))) << text;
    EXPECT_EQ(untimed(text),
              "# baseline context\nprior state\n\n## Post-Signoff Amendment (T)\npost-signoff note\n"
              "\n## Post-Signoff Amendment (T)\nfirst\nsecond\n");
    // The perch "ag" exists here, so a successful amend writes a positive epoch into its cursor
    // file.
    EXPECT_GT(std::stoll(slurp(state().perch("ag") / ".last-commune-epoch")), 0);
    // The commit step creates a git repository under the psyches folder.
    EXPECT_TRUE(fs::exists(state().psyches() / ".git"));
}

TEST_F(Amend, EmptyContextAndNoPerch) {
    spit(context_file(state(), "ag"), "");
    ASSERT_TRUE(amend_signoff_result(state(), "ag", "n"));
    EXPECT_EQ(untimed(slurp(context_file(state(), "ag"))), "\n\n## Post-Signoff Amendment (T)\nn\n");
    // With no perch folder no cursor file is written, yet the amend still succeeds.
    EXPECT_FALSE(fs::exists(state().perch("ag") / ".last-commune-epoch"));
}

TEST_F(Amend, ErrorsLeaveEverythingAsItWas) {
    // The empty-body check runs before anything is created, so not even the psyches folder
    // appears.
    EXPECT_EQ(amend_signoff_result(state(), "ag", " \n ").error(), "empty amendment body");
    EXPECT_FALSE(fs::exists(home() / "psyches"));
    // A missing context file is refused as NO-CONTEXT, and the lock taken for the attempt is
    // removed afterwards.
    EXPECT_EQ(amend_signoff_result(state(), "ag", "x").error(), "NO-CONTEXT:ag (nothing to amend — no stored context)");
    EXPECT_FALSE(fs::exists(state().psyches() / ".ag.md.lock")) << "a refusal leaves no lock file behind";
    // The 0xFF byte is not valid UTF-8, so reading fails and the file keeps its exact bytes.
    spit(context_file(state(), "ag"), "ok\xff");
    const auto bad = amend_signoff_result(state(), "ag", "x");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().starts_with("failed to read context file: ")) << bad.error();
    EXPECT_EQ(slurp(context_file(state(), "ag")), "ok\xff");
    fs::remove(context_file(state(), "ag"));
    spit(root() / "elsewhere.md", "theirs\n");
    // A context file that is a symbolic link is refused; the linked file is untouched and no
    // repository is created.
    fs::create_symlink(root() / "elsewhere.md", context_file(state(), "ag"));
    EXPECT_FALSE(amend_signoff_result(state(), "ag", "x"));
    EXPECT_EQ(slurp(root() / "elsewhere.md"), "theirs\n");
    EXPECT_FALSE(fs::exists(state().psyches() / ".git"));
}

TEST_F(Amend, ConcurrentWritersLoseNoSection) {
    fs::create_directories(root() / "no-git");
    // An empty PATH directory hides git, so only file rewriting is exercised by the race.
    set_saved("PATH", (root() / "no-git").string());  // no git: each writer only rewrites the file
    spit(context_file(state(), "ag"), "base\n");
    // Every child blocks in gate.pass() until gate.open(), which makes all eight writers start
    // together.
    test::Gate gate;
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i)
        children.push_back(test::fork_child([&gate, i] {
            gate.pass();
            const std::string note = "note-" + std::to_string(i);
            const StateDir& state = test::scratch_state();
            // Odd children amend and even children save context, so both kinds of writer contend
            // for the same file; exit status 0 means success.
            return (i % 2 ? amend_signoff_result(state, "ag", note).has_value()
                          : context_save_result(state, "ag", note).has_value())
                       ? 0
                       : 1;
        }));
    gate.open();
    for (pid_t child : children) EXPECT_EQ(test::wait_child(child), 0);
    const std::string text = slurp(context_file(state(), "ag"));
    // Each note must appear on its own line; a lost read-modify-write by any writer would drop
    // one.
    for (int i = 0; i < 8; ++i) EXPECT_NE(text.find("\nnote-" + std::to_string(i) + "\n"), std::string::npos) << text;
}

TEST_F(Amend, ContextSaveCreatesOrAppends) {
    // Nothing to save: no summary and no stored context is refused, and no folder is made.
    EXPECT_EQ(context_save_result(state(), "ag", "  ").error(),
              "empty context-save summary: ag has no stored context to save");
    EXPECT_FALSE(fs::exists(home() / "psyches"));
    ASSERT_TRUE(context_save_result(state(), "ag", "first save"));
    ASSERT_TRUE(context_save_result(state(), "ag", "second"));
    EXPECT_EQ(untimed(slurp(context_file(state(), "ag"))),
              "\n\n## Context Save (T)\nfirst save\n\n## Context Save (T)\nsecond\n");
    // With a stored context, an empty summary commits it as it stands.
    const std::string stored = slurp(context_file(state(), "ag"));
    ASSERT_TRUE(context_save_result(state(), "ag", " \n "));
    EXPECT_EQ(slurp(context_file(state(), "ag")), stored);
}

}  // namespace
}  // namespace quill::live
