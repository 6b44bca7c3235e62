/*
 * Tests the live agent id list: its timestamp helpers, the JSON text it renders and parses, the
 * in-memory bump rules, and reading and writing the list file. Pure functions are checked first.
 * parse turns text into an AgentIdsFile, render turns it back, and apply_bump changes one in
 * memory. The file tests then go through read_from, write_to and bump, which reads, applies and
 * writes in one call, under a FreshHome root. FixedClock holds the clock still wherever a test
 * compares an exact time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "common/agent_ids.h"
#include "support/fixed_clock.h"
#include "support/fresh_home.h"

namespace quill::agent_ids {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// file() is the project list's path below the fixture's root, "proj/.claude/LIVE_AGENT_IDS.json",
// the same relative path project_agent_ids_path returns in the last test.
class AgentIds : public test::FreshHome {
protected:
    fs::path file() const { return root() / "proj" / ".claude" / "LIVE_AGENT_IDS.json"; }
};

// The offset is honoured: 16:32 at +02:00 is 14:32Z, 1778423520. One second before 1970 gives -1,
// but the epoch itself, like empty, garbled or offset-less text, gives 0, so a 0 result cannot
// tell the epoch from a failure.
TEST(IsoToEpoch, ReadsRfc3339AndZeroForAnythingElse) {
    EXPECT_EQ(iso_to_epoch("2026-05-10T16:32:00+02:00"), 1778423520);
    EXPECT_EQ(iso_to_epoch("1969-12-31T23:59:59Z"), -1);
    for (const char* text : {"", "not-a-timestamp", "2026-05-10T14:32:00", "1970-01-01T00:00:00Z"})
        EXPECT_EQ(iso_to_epoch(text), 0) << '"' << text << '"';
}

// Inside the block current_iso_utc reads the fixed clock. After the block it reads the real one,
// so only its 20-character shape ending in Z is checked.
TEST(IsoTexts, CurrentAndMtime) {
    {
        test::FixedClock clock(1778423520);
        EXPECT_EQ(current_iso_utc(), "2026-05-10T14:32:00Z");
        EXPECT_EQ(iso_to_epoch(current_iso_utc()), 1778423520);
    }
    const std::string now = current_iso_utc();
    EXPECT_EQ(now.size(), 20u);
    EXPECT_TRUE(now.ends_with('Z'));

    const fs::path dir = test::make_temp_dir();
    EXPECT_EQ(mtime_iso_utc(dir / "missing"), "1970-01-01T00:00:00Z");
    spit(dir / "f", "x");
    // The extra 700 ms shows that the sub-second part is cut off, not rounded up. A time five
    // seconds before 1970 then reads as the epoch text, the same as a missing file.
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(1778423520)) + std::chrono::milliseconds(700);
    fs::last_write_time(dir / "f", std::chrono::file_clock::from_sys(when));
    EXPECT_EQ(mtime_iso_utc(dir / "f"), "2026-05-10T14:32:00Z");
    fs::last_write_time(dir / "f", std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(-5))));
    EXPECT_EQ(mtime_iso_utc(dir / "f"), "1970-01-01T00:00:00Z");
    fs::remove_all(dir);
}

TEST(AgentIdsText, RenderIsExact) {
    // The struct says version 7, yet render always writes 2. The quote in "b\"q" comes out
    // escaped, and an empty list renders "ids": [] on one line.
    const AgentIdsFile two{7, {{"alpha", "2026-05-10T14:32:00Z"}, {"b\"q", "2026-05-09T09:10:00Z"}}, "alpha"};
    EXPECT_EQ(render(two),
              "{\n"
              "  \"version\": 2,\n"
              "  \"ids\": [\n"
              "    {\n"
              "      \"id\": \"alpha\",\n"
              "      \"last_active\": \"2026-05-10T14:32:00Z\"\n"
              "    },\n"
              "    {\n"
              "      \"id\": \"b\\\"q\",\n"
              "      \"last_active\": \"2026-05-09T09:10:00Z\"\n"
              "    }\n"
              "  ],\n"
              "  \"last_used\": \"alpha\"\n"
              "}");
    EXPECT_EQ(render(AgentIdsFile{}), "{\n  \"version\": 2,\n  \"ids\": [],\n  \"last_used\": \"\"\n}");
}

// Each case is text, the expected version, ids and last_used. mt is the time given to entries that
// carry none.
TEST(AgentIdsText, ParseShapes) {
    const std::string mt = "2000-01-01T00:00:00Z";
    struct Case {
        const char* text;
        std::uint32_t version;
        std::vector<AgentEntry> ids;
        const char* last_used;
    };
    // A missing, negative, fractional or over-32-bit version reads as 1. String ids get mt, except
    // an empty string, which is dropped. Entries that are neither strings nor objects with a
    // string id are dropped. An object with id "" is kept, an empty last_active becomes mt, and
    // other last_active text such as "t" is kept as it is. A repeated key keeps its last value,
    // and a top level that is not an object gives the defaults.
    const Case cases[] = {
        {R"({"version":2,"ids":[{"id":"A","last_active":"2026-01-01T00:00:00Z"}],"last_used":"A"})", 2,
         {{"A", "2026-01-01T00:00:00Z"}}, "A"},
        {R"({"ids":[],"last_used":""})", 1, {}, ""},
        {R"({"ids":["A","B"],"last_used":"A"})", 1, {{"A", mt}, {"B", mt}}, "A"},
        {R"({"version":2,"ids":[{"id":"A"}]})", 2, {{"A", mt}}, ""},
        {R"({"version":2,"ids":[{"id":"A","last_active":""},{"id":""},{"id":5},{"x":"y"},"",7,null,["z"],true,
            "B",{"id":"C","last_active":"t","extra":[1]}]})",
         2, {{"A", mt}, {"", mt}, {"B", mt}, {"C", "t"}}, ""},
        {R"({"version":-1,"ids":"A","last_used":3})", 1, {}, ""},
        {R"({"version":2.0})", 1, {}, ""},
        {R"({"version":4294967296})", 1, {}, ""},
        {R"({"version":9,"last_used":"x","last_used":"y","other":{}})", 9, {}, "y"},
        {R"(["A"])", 1, {}, ""},
        {" \n {\"version\":3} \n", 3, {}, ""},
    };
    for (const auto& c : cases) {
        const auto got = parse(c.text, mt);
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(*got, (AgentIdsFile{c.version, c.ids, c.last_used})) << c.text;
    }
    // Empty text, trailing text, a trailing comma and comments are all rejected.
    for (const char* bad : {"", "{not valid json", "{} x", "{\"a\":1,}", "// c\n{}"}) EXPECT_FALSE(parse(bad, mt)) << bad;
}

TEST(AgentIdsText, BumpRules) {
    // The list holds "A" twice. Only the first match gets the new time, and the duplicate keeps
    // "dup".
    AgentIdsFile list{1, {{"A", "2020-01-01T00:00:00Z"}, {"B", "2020-02-02T00:00:00Z"}, {"A", "dup"}}, ""};
    apply_bump(list, "A", BumpKind::Commune, "NOW1");
    // Any bump raises the version to 2.
    EXPECT_EQ(list, (AgentIdsFile{2, {{"A", "NOW1"}, {"B", "2020-02-02T00:00:00Z"}, {"A", "dup"}}, ""}));
    apply_bump(list, "S", BumpKind::Start, "NOW2");
    EXPECT_EQ(list.last_used, "S");
    apply_bump(list, "R", BumpKind::Revive, "NOW3");
    EXPECT_EQ(list.last_used, "R");
    // Commune, ReAttach and EchoCommune never change last_used; only Start and Revive do. Here "a"
    // is added once, at the end: 3 + S + R + a = 6 entries.
    for (auto kind : {BumpKind::Commune, BumpKind::ReAttach, BumpKind::EchoCommune}) apply_bump(list, "a", kind, "NOW4");
    EXPECT_EQ(list.last_used, "R");
    EXPECT_EQ(list.ids.size(), 6u) << "ids are case-sensitive: 'a' is new, and added once";
    EXPECT_EQ(list.ids.back(), (AgentEntry{"a", "NOW4"}));
}

TEST_F(AgentIds, MissingFileReadsEmptyWithoutMessage) {
    // A missing file reads as an empty version-2 list and prints nothing.
    testing::internal::CaptureStderr();
    const auto list = read_from(file());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(list, (AgentIdsFile{2, {}, ""}));
}

TEST_F(AgentIds, MalformedFileReadsEmptyWithOneLine) {
    spit(file(), "{not valid json");
    testing::internal::CaptureStderr();
    const auto list = read_from(file());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(list, (AgentIdsFile{2, {}, ""}));
    // A malformed file prints exactly one line, naming the path and the same error parse reports.
    EXPECT_EQ(err, fmt::format("[agent_ids] malformed JSON at {}: {} — treating as empty\n", file().string(),
                               parse("{not valid json", "").error()));
}

TEST_F(AgentIds, UnreadableFileReadsEmptySilentlyAndBumpLeavesIt) {
    // The \xff byte is not valid UTF-8. Such a file reads as empty with no message, and bump
    // leaves its bytes alone.
    spit(file(), "{\"ids\":[\"\xff\"]}");
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_from(file()), (AgentIdsFile{2, {}, ""}));
    bump(file(), "A", BumpKind::Start);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(slurp(file()), "{\"ids\":[\"\xff\"]}");
    // A folder in its place reads as empty too.
    fs::create_directories(root() / "dir.json");
    EXPECT_EQ(read_from(root() / "dir.json"), (AgentIdsFile{2, {}, ""}));
}

// The list is the project's own file, not the state directory's: one kept
// elsewhere and linked in is read. A bump then puts a file of its own at the
// name and never writes through the link.
TEST_F(AgentIds, ListBehindALinkIsReadAndABumpReplacesTheLinkNotItsTarget) {
    const fs::path shared = root() / "shared-list.json";
    spit(shared, R"({"version":2,"ids":[{"id":"A","last_active":"2026-05-10T14:32:00Z"}],"last_used":"A"})");
    fs::create_directories(file().parent_path());
    fs::create_symlink(shared, file());
    EXPECT_EQ(read_from(file()), (AgentIdsFile{2, {{"A", "2026-05-10T14:32:00Z"}}, "A"}));

    const std::string before = slurp(shared);
    bump(file(), "B", BumpKind::Start);
    EXPECT_EQ(slurp(shared), before);
    EXPECT_FALSE(fs::is_symlink(file()));
    const auto bumped = read_from(file());
    ASSERT_EQ(bumped.ids.size(), 2u);
    EXPECT_EQ(bumped.ids[0].id, "A");
    EXPECT_EQ(bumped.last_used, "B");
}

TEST_F(AgentIds, WriteCreatesFoldersAndRoundTrips) {
    const fs::path deep = root() / "a" / "b" / "c" / "list.json";
    const AgentIdsFile list{2, {{"A", "2026-05-10T14:32:00Z"}, {"B", "2026-05-09T09:10:00Z"}}, "B"};
    // write_to makes the missing parent folders. A listing of one entry shows that no temporary
    // file is left beside the list.
    ASSERT_TRUE(write_to(deep, list));
    EXPECT_EQ(read_from(deep), list);
    EXPECT_EQ(slurp(deep), render(list));
    EXPECT_EQ(std::distance(fs::directory_iterator(deep.parent_path()), fs::directory_iterator()), 1);
    // A file where a folder is needed: the error comes back and nothing is written.
    spit(root() / "blocker", "x");
    EXPECT_FALSE(write_to(root() / "blocker" / "sub" / "list.json", list));
}

TEST_F(AgentIds, VersionOneFileTakesItsModificationTime) {
    // A version-1 file has no per-id times. Each id takes the file's modification time, 1700000000
    // → 2023-11-14T22:13:20Z.
    spit(file(), R"({"ids":["A","B"],"last_used":"A"})");
    const auto when = std::chrono::sys_seconds(std::chrono::seconds(1700000000));
    fs::last_write_time(file(), std::chrono::file_clock::from_sys(when));
    const auto list = read_from(file());
    EXPECT_EQ(list, (AgentIdsFile{1, {{"A", "2023-11-14T22:13:20Z"}, {"B", "2023-11-14T22:13:20Z"}}, "A"}));

    // The first bump turns it into version 2, keeping the old time for the others.
    const test::FixedClock clock(1778423520);
    // ReAttach refreshes only B's time and keeps last_used at A.
    bump(file(), "B", BumpKind::ReAttach);
    const auto after = read_from(file());
    EXPECT_EQ(after.version, 2u);
    ASSERT_EQ(after.ids.size(), 2u);
    EXPECT_EQ(after.ids[0], (AgentEntry{"A", "2023-11-14T22:13:20Z"}));
    EXPECT_EQ(after.ids[1], (AgentEntry{"B", "2026-05-10T14:32:00Z"}));
    EXPECT_EQ(after.last_used, "A");
}

TEST_F(AgentIds, BumpOnMissingAndMalformedFiles) {
    // Bumping a missing file creates it, and Start sets last_used.
    bump(file(), "S", BumpKind::Start);
    auto list = read_from(file());
    ASSERT_EQ(list.ids.size(), 1u);
    EXPECT_EQ(list.ids[0].id, "S");
    EXPECT_FALSE(list.ids[0].last_active.empty());
    EXPECT_EQ(list.last_used, "S");

    spit(file(), "{broken");
    testing::internal::CaptureStderr();
    // A malformed file is reported and started over. The list holds only C, and last_used stays
    // empty because Commune does not set it.
    bump(file(), "C", BumpKind::Commune);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    list = read_from(file());
    ASSERT_EQ(list.ids.size(), 1u);
    EXPECT_EQ(list.ids[0].id, "C");
    EXPECT_EQ(list.last_used, "");
    EXPECT_EQ(list.version, 2u);
}

TEST_F(AgentIds, BumpsKeepOrderAndOthersTimes) {
    ASSERT_TRUE(write_to(file(), {2, {{"A", "2020-01-01T00:00:00Z"}, {"B", "2020-02-02T00:00:00Z"}}, ""}));
    // A is refreshed in place at index 0, B keeps its time, and S, R and E are appended in order.
    // last_used ends at R because EchoCommune leaves it.
    bump(file(), "A", BumpKind::Commune);
    bump(file(), "S", BumpKind::Start);
    bump(file(), "R", BumpKind::Revive);
    bump(file(), "E", BumpKind::EchoCommune);
    const auto list = read_from(file());
    ASSERT_EQ(list.ids.size(), 5u);
    EXPECT_NE(list.ids[0].last_active, "2020-01-01T00:00:00Z");
    EXPECT_EQ(list.ids[1], (AgentEntry{"B", "2020-02-02T00:00:00Z"}));
    EXPECT_EQ(list.ids[4].id, "E");
    EXPECT_EQ(list.last_used, "R");
    EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(AgentIds, ProjectPathFollowsTheCurrentFolder) {
    // The path is relative, so it follows the current folder.
    EXPECT_EQ(project_agent_ids_path(), fs::path(".claude/LIVE_AGENT_IDS.json"));
    const fs::path saved = fs::current_path();
    fs::create_directories(root() / "proj");
    fs::current_path(root() / "proj");
    bump_in_project("P", BumpKind::Start);
    const auto list = read_in_project();
    // The current folder is restored before any ASSERT can return early and leave the process
    // inside the temp root.
    fs::current_path(saved);
    EXPECT_TRUE(fs::exists(root() / "proj" / ".claude" / "LIVE_AGENT_IDS.json"));
    ASSERT_EQ(list.ids.size(), 1u);
    EXPECT_EQ(list.last_used, "P");
}

}  // namespace
}  // namespace quill::agent_ids
