/*
 * Tests for sending a commune message from agent "ag" to its psyche "ag-psyche". They cover the
 * rule that decides whether the psyche counts as online, and the spool row written on every path.
 * They also check the sender's cursor file and the LIVE_AGENT_IDS.json record kept under the
 * project's .claude folder. Failing calls, whether from bad input, a missing perch or a failed
 * spool write, must leave the cursor and agent list unwritten.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "common/agent_ids.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/state_dir.h"
#include "live/commune.h"
#include "platform/process.h"
#include "support/fork_child.h"
#include "support/live_fixture.h"
#include "support/tz.h"

namespace quill::live {
namespace {

namespace fs = std::filesystem;
using test::spit;

class Commune : public test::LiveFixture {
protected:
    // The cursor belongs to the sender's perch "ag", not to the psyche's perch.
    static fs::path cursor() { return test::scratch_state().perch("ag") / ".last-commune-epoch"; }
    // An unreadable spool gives an empty list, so a failed read shows up as a size mismatch rather
    // than an exception.
    static std::vector<SpoolRow> rows() { return peek_all(test::scratch_state(), "ag-psyche").value_or(std::vector<SpoolRow>{}); }
    // Forks a child that exits at once and reaps it, giving the pid of a process that is no longer
    // running.
    static std::uint32_t dead_pid() {
        const pid_t pid = test::fork_child([] { return 0; });
        test::wait_child(pid);
        return static_cast<std::uint32_t>(pid);
    }
    void SetUp() override {
        LiveFixture::SetUp();
        // The sender's perch must exist so that the cursor file can be written into it.
        fs::create_directories(state().perch("ag"));
    }
};

// Delivery is reported only when a ready file exists and either the pid is not numeric, the pid is
// alive, or a live parent is recorded; a dead pid with no parent counts as offline.
TEST_F(Commune, OnlineRuleChoosesThePath) {
    const std::uint32_t dead = dead_pid();
    const struct {
        const char* what;
        PidValue pid;
        bool ready;
        std::optional<std::uint32_t> parent;
        bool delivered;
    } cases[] = {
        {"no ready file", platform::current_pid(), false, std::nullopt, false},
        {"dead pid, no parent", dead, true, std::nullopt, false},
        {"text pid", std::string("BUSY"), true, std::nullopt, true},
        {"dead pid, live parent", dead, true, platform::current_pid(), true},
        {"live pid", platform::current_pid(), true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Each case rebuilds the psyche perch and clears the cursor, so no spool row or epoch
        // carries over into the next case.
        fs::remove_all(state().perch("ag-psyche"));
        fs::remove(cursor());
        make_perch("ag-psyche", c.pid, c.ready, PerchState::Psyche, c.parent);
        // Leading and trailing blank lines and spaces are trimmed, leaving "hello psyche" in the
        // stored body.
        const auto out = commune_result(opener(), "ag", "\n  hello psyche \n\n");
        ASSERT_TRUE(out) << c.what << ": " << out.error();
        EXPECT_EQ(out->psyche_id, "ag-psyche");
        EXPECT_EQ(out->delivered, c.delivered) << c.what;
        // Nobody listens, so both paths leave the message in the psyche's spool.
        const auto stored = rows();
        ASSERT_EQ(stored.size(), 1u) << c.what;
        // The stored row has an empty sender id.
        EXPECT_EQ(stored[0].from_id, "");
        EXPECT_TRUE(stored[0].body.starts_with("COMMUNE (")) << stored[0].body;
        EXPECT_TRUE(stored[0].body.ends_with("): hello psyche")) << stored[0].body;
        EXPECT_GT(std::stoll(test::slurp(cursor())), 0) << c.what;
    }
}

// With an existing list, "ag" is appended after "other" with a UTC timestamp ending in "Z", and
// last_used is left as "other".
TEST_F(Commune, OfflineRecordsAgentListAndKeepsLastUsed) {
    agent_ids::AgentIdsFile list;
    list.ids.push_back({"other", "2026-01-01T00:00:00Z"});
    list.last_used = "other";
    ASSERT_TRUE(agent_ids::write_to(project() / ".claude" / "LIVE_AGENT_IDS.json", list));
    // A ready flag of false makes the psyche offline, so this takes the undelivered path.
    make_perch("ag-psyche", std::string("BUSY"), false, PerchState::Psyche);
    ASSERT_TRUE(commune_result(opener(), "ag", "x"));
    const auto after = agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json");
    ASSERT_EQ(after.ids.size(), 2u);
    EXPECT_EQ(after.ids[1].id, "ag");
    EXPECT_TRUE(after.ids[1].last_active.ends_with("Z"));
    EXPECT_EQ(after.last_used, "other");

    fs::remove(project() / ".claude" / "LIVE_AGENT_IDS.json");
    // With no list file, a new one is created with version 2, the single id "ag" and an empty
    // last_used.
    ASSERT_TRUE(commune_result(opener(), "ag", "y"));
    const auto fresh = agent_ids::read_from(project() / ".claude" / "LIVE_AGENT_IDS.json");
    EXPECT_EQ(fresh.version, 2u);
    ASSERT_EQ(fresh.ids.size(), 1u);
    EXPECT_EQ(fresh.ids[0].id, "ag");
    EXPECT_EQ(fresh.last_used, "");
}

TEST_F(Commune, MessageTextUnderPacificTime) {
    make_perch("ag-psyche", std::string("BUSY"), false, PerchState::Psyche);
    // The stored time is written in local time with a PST or PDT abbreviation, and the line break
    // in the body is kept.
    test::with_tz("America/Los_Angeles", [] { ASSERT_TRUE(commune_result(test::scratch_opener(), "ag", "line one\nline two")); });
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(std::regex_match(stored[0].body,
                                 std::regex(R"(COMMUNE \(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d P[SD]T\): line one\nline two)")))
        << stored[0].body;
}

TEST_F(Commune, ErrorsChangeNothing) {
    // An all-white-space body is refused first; a missing psyche perch is refused without creating
    // that perch.
    EXPECT_EQ(commune_result(opener(), "ag", " \n\t\n").error(), "empty commune body");
    EXPECT_EQ(commune_result(opener(), "ag", "hi").error(), "NO_PERCH:ag-psyche has no perch (start a live session first)");
    EXPECT_FALSE(fs::exists(state().perch("ag-psyche")));
    for (const auto& bad : test::bad_ids())
        EXPECT_EQ(commune_result(opener(), bad, "hi").error(), "invalid agent_id '" + bad + "': must match [A-Za-z0-9_-]{1,64}");
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(project() / ".claude" / "LIVE_AGENT_IDS.json"));
}

TEST_F(Commune, FailedSpoolWriteIsReported) {
    make_perch("ag-psyche", std::string("BUSY"), false, PerchState::Psyche);
    // A folder at the database path makes the spool write fail. The error carries the "commune not
    // delivered: " prefix, and no cursor or agent-list entry is written.
    fs::create_directories(state().perch("ag-psyche") / "spool.db");  // a folder where the database goes
    const auto out = commune_result(opener(), "ag", "lost?");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with("commune not delivered: ")) << out.error();
    EXPECT_FALSE(fs::exists(cursor()));
    EXPECT_FALSE(fs::exists(project() / ".claude" / "LIVE_AGENT_IDS.json"));
}

TEST(CommuneText, OutcomeLine) {
    // The outcome is one JSON object with psyche_id and delivered, and the message text is
    // "COMMUNE (<time>): <body>".
    EXPECT_EQ(render_commune_outcome({"ag-psyche", true}), R"({"psyche_id":"ag-psyche","delivered":true})");
    EXPECT_EQ(compose_commune_message("ts", "x"), "COMMUNE (ts): x");
}

}  // namespace
}  // namespace quill::live
