// The echo-commune run's own decisions: argument checks, finding the transcript,
// the cursor, old excerpt files and the summary line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/state_dir.h"
#include "live/commune_cursor.h"
#include "common/roost.h"
#include "live/wrapper/echo_commune.h"
#include "support/fresh_home.h"

namespace quill::echo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

constexpr const char* UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Each row pairs an id, an agent name and a psyche name with whether check_run_args accepts them.
// The rows show that the id must be hex in the 8-4-4-4-12 dash shape, in either letter case. The
// name must be 1 to 64 characters from [A-Za-z0-9_-]. The psyche name must be the name plus
// "-psyche" exactly, with nothing before or after it.
TEST(EchoRunArgs, Table) {
    struct Case {
        std::string uuid, self, psyche;
        bool ok;
    };
    const Case cases[] = {
        {UUID, "alice", "alice-psyche", true},
        {"0F8FAD5B-D9CB-469F-A165-70867728950E", "a_b-1", "a_b-1-psyche", true},
        {"0f8fad5b-d9cb-469f-a165-70867728950", "alice", "alice-psyche", false},    // one digit short
        {"0f8fad5b-d9cb-469f-a165-70867728950e0", "alice", "alice-psyche", false},  // one too many
        {"0f8fad5bd9cb-469f-a165-70867728950e-", "alice", "alice-psyche", false},   // dash misplaced
        {"0f8fad5b-d9cb-469f-a165-70867728950g", "alice", "alice-psyche", false},   // not hex
        {"../../../../etc/passwd-aaaa-bbbb-cccc", "alice", "alice-psyche", false},
        {UUID, "../x", "../x-psyche", false},
        {UUID, "", "-psyche", false},
        {UUID, std::string(65, 'a'), std::string(65, 'a') + "-psyche", false},
        {UUID, "alice", "bob-psyche", false},
        {UUID, "alice", "alice", false},
        {UUID, "alice", "alice-psyche ", false},
    };
    // Every rejection is also checked to carry a message with no line feed, so the message can be
    // printed as one line.
    for (const auto& c : cases) {
        const auto r = check_run_args(c.uuid, c.self, c.psyche);
        EXPECT_EQ(r.has_value(), c.ok) << c.uuid << " " << c.self << " " << c.psyche;
        if (!r) {
            EXPECT_EQ(r.error().find('\n'), std::string::npos);
        }
    }
    // Pins the exact wording for a name holding a space: the message quotes the name it refused
    // and states the allowed pattern.
    EXPECT_EQ(check_run_args(UUID, "a b", "a b-psyche").error(),
              "invalid agent_id 'a b': must match [A-Za-z0-9_-]{1,64}");
}

// Gives each test a fresh root() and state() to create files under.
class EchoRunFiles : public test::FreshHome {};

// locate_transcript tries the folder that encode_project_path makes from the recorded project path
// first. Failing that, it scans each folder one level below projects for the exact "<uuid>.jsonl"
// name. With no recorded path, only the scan runs.
TEST_F(EchoRunFiles, TranscriptByRecordedFolderThenByScan) {
    const fs::path projects = root() / "projects";
    const std::string name = std::string(UUID) + ".jsonl";
    const fs::path own = projects / encode_project_path("/work/proj") / name;
    const fs::path elsewhere = projects / "-other" / name;

    // With no projects folder at all, the lookup returns no path rather than failing.
    EXPECT_EQ(locate_transcript(projects, std::string("/work/proj"), UUID), std::nullopt);  // no projects folder
    spit(elsewhere, "x");
    // The project's own folder does not exist yet, so the scan finds the copy under "-other".
    EXPECT_EQ(locate_transcript(projects, std::string("/work/proj"), UUID), elsewhere);
    EXPECT_EQ(locate_transcript(projects, std::nullopt, UUID), elsewhere);
    spit(own, "x");
    // Once both copies exist, the recorded project's folder wins over the scanned one.
    EXPECT_EQ(locate_transcript(projects, std::string("/work/proj"), UUID), own);
    // Only one level down, and only the exact name.
    fs::remove(elsewhere);
    fs::remove(own);
    // A file two levels down is not found by the scan.
    spit(projects / "-a" / "deeper" / name, "x");
    EXPECT_EQ(locate_transcript(projects, std::nullopt, UUID), std::nullopt);
}

// read_commune_cursor gives 0 for a missing file and reads a decimal that may be surrounded by
// white space, so " 1713600000\n" reads as 1713600000. It gives 0 for text that is not wholly a
// number, and it accepts a negative value. advance_commune_cursor writes only a value larger than
// the stored one.
TEST_F(EchoRunFiles, CursorReadsAndNeverMovesBack) {
    fs::create_directories(state().perch("alice"));
    const fs::path cursor = live::last_commune_epoch_path(state(), "alice");
    EXPECT_EQ(read_commune_cursor(platform::system_disk(), cursor), 0);
    for (const auto& [text, value] : std::vector<std::pair<std::string, std::int64_t>>{
             {"1713600000", 1713600000}, {" 1713600000\n", 1713600000}, {"17x", 0}, {"", 0}, {"-3", -3}}) {
        spit(cursor, text);
        EXPECT_EQ(read_commune_cursor(platform::system_disk(), cursor), value) << text;
    }
    spit(cursor, "500");
    // 400 is below the stored 500, so the file keeps "500".
    advance_commune_cursor(state(), "alice", 400);
    EXPECT_EQ(slurp(cursor), "500");
    advance_commune_cursor(state(), "alice", 600);
    EXPECT_EQ(slurp(cursor), "600");
    // Text that reads as 0 is replaced by any later epoch, here 700.
    spit(cursor, "garbage");
    advance_commune_cursor(state(), "alice", 700);
    EXPECT_EQ(slurp(cursor), "700");

    // A linked cursor is not read.
    spit(root() / "elsewhere", "999999");
    fs::remove(cursor);
    // The cursor's name now links to a file holding 999999, yet the read still returns 0.
    fs::create_symlink(root() / "elsewhere", cursor);
    EXPECT_EQ(read_commune_cursor(platform::system_disk(), cursor), 0);
}

// Only an "echo-input-<seconds>.jsonl" name whose seconds lie more than EXCERPT_KEEP_SECONDS
// before now is removed. old_name is one second past that edge and goes; edge_name sits exactly at
// it and stays. A name with another extension, no digits or a non-digit is never touched.
TEST_F(EchoRunFiles, StaleExcerptsAreRemovedFreshOnesStay) {
    const fs::path dir = root() / "tracked";
    const std::uint64_t now = 1'800'000'000;
    const std::string old_name = "echo-input-" + std::to_string(now - EXCERPT_KEEP_SECONDS - 1) + ".jsonl";
    const std::string edge_name = "echo-input-" + std::to_string(now - EXCERPT_KEEP_SECONDS) + ".jsonl";
    const std::string fresh_name = "echo-input-" + std::to_string(now) + ".jsonl";
    for (const auto& n : {old_name, edge_name, fresh_name, std::string("echo-input-1.txt"),
                          std::string("echo-input-.jsonl"), std::string("echo-input-12a.jsonl"),
                          std::string("notes.md")})
        spit(dir / n, "x");
    remove_stale_excerpts(state().disk(), dir, now);
    EXPECT_FALSE(fs::exists(dir / old_name));
    for (const auto& n : {edge_name, fresh_name, std::string("echo-input-1.txt"), std::string("echo-input-.jsonl"),
                          std::string("echo-input-12a.jsonl"), std::string("notes.md")})
        EXPECT_TRUE(fs::exists(dir / n)) << n;
}

// claim_excerpt_path starts at the given number and counts up until it finds a free name. It
// creates that file, so a second claim from 1000 gets 1001.
TEST_F(EchoRunFiles, EachRunClaimsItsOwnExcerptFile) {
    const fs::path first = claim_excerpt_path(state(), 1000);
    const fs::path second = claim_excerpt_path(state(), 1000);
    EXPECT_EQ(first, live::echo_input_path(state(), 1000));
    EXPECT_EQ(second, live::echo_input_path(state(), 1001));
    EXPECT_TRUE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second));
    // A dangling link planted on the next name is skipped, not followed.
    fs::create_symlink(root() / "nowhere", live::echo_input_path(state(), 1002));
    EXPECT_EQ(claim_excerpt_path(state(), 1000), live::echo_input_path(state(), 1003));
    EXPECT_FALSE(fs::exists(root() / "nowhere"));
}

// The line shows the source's tag word, its byte and line counts, the briefs count passed in and
// the exit text. The third stats field (1 here) does not appear.
TEST(EchoRunLine, Format) {
    EXPECT_EQ(format_run_line(ExcerptSource(ExcerptOk{{300, 3, 1}}), 2, "0"),
              "echo-commune ok bytes=300 lines=3 briefs=2 exit=0");
    EXPECT_EQ(format_run_line(ExcerptSource(ExcerptMissing{}), 0, "-"),
              "echo-commune missing bytes=0 lines=0 briefs=0 exit=-");
    // A failed run keeps the counts, and never begins as a run that went well.
    EXPECT_EQ(format_run_line(ExcerptSource(ExcerptOk{{300, 3, 1}}), 1, "0", "a brief did not reach alice"),
              "echo-commune failed: a brief did not reach alice; ok bytes=300 lines=3 briefs=1 exit=0");
}

}  // namespace
}  // namespace quill::echo
