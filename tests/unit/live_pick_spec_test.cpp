/*
 * Checks how the live picker builds the JSON spec that offers an agent id. The first tests cover
 * the pure helpers: turning a repository path into an id prefix, naming starters, and ordering
 * history by recency. The PickSpec fixture makes `repo/.claude` and runs from inside it, so every
 * spec sees the prefix "repo". It writes this repository's id history with dates measured against
 * a fixed clock, and uses make_perch to make agents online or tie them to other folders. Specs are
 * then checked by kind, option labels, body text and key order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/agent_ids.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/time.h"
#include "common/state_dir.h"
#include "live/pick_spec.h"
#include "platform/process.h"
#include "support/fixed_clock.h"
#include "support/live_fixture.h"

namespace quill::live {
namespace {

namespace fs = std::filesystem;

// Each character outside letters, digits, '-' and '_' is dropped, including every byte of a
// non-ASCII letter, so "été" leaves only "t". An input that ends up empty gives nullopt rather
// than an empty prefix.
TEST(PickSpecPieces, SanitizeAndFinalComponent) {
    const struct {
        const char* in;
        std::optional<std::string> out;
    } prefixes[] = {
        {"my.project", "myproject"}, {"foo bar", "foobar"}, {"repo(1)", "repo1"}, {"A-b_9", "A-b_9"},
        {".", std::nullopt},         {"...", std::nullopt}, {"", std::nullopt},   {"\xc3\xa9t\xc3\xa9", "t"},
    };
    for (const auto& c : prefixes) EXPECT_EQ(sanitize_repo_prefix(c.in), c.out) << c.in;
    EXPECT_EQ(sanitize_repo_prefix(std::string(60, 'a')), std::string(52, 'a'));

    const struct {
        const char* in;
        std::optional<std::string> out;
    } paths[] = {
        {"/a/repo", "repo"}, {"/a/repo/", "repo"}, {"/a/repo/.", "repo"}, {"C:\\w\\repo\\", "repo"},
        {"/", std::nullopt}, {"C:\\", std::nullopt}, {"/a/..", std::nullopt}, {"", std::nullopt},
    };
    // Both '/' and '\' separate components, and trailing separators and "." are skipped. A root, a
    // path ending in "..", or an empty string has no usable name.
    for (const auto& c : paths) EXPECT_EQ(final_component(c.in), c.out) << c.in;

    EXPECT_EQ(STARTER_POOL.size(), 10u);
    for (const auto& row : STARTER_POOL) EXPECT_TRUE(validate_agent_id(row.role)) << row.role;
    EXPECT_TRUE(validate_agent_id(starter_name(std::string(52, 'a'), "bug-handler")));
    EXPECT_EQ(starter_name(std::nullopt, "scout"), "scout");
}

// by_recency is negative when its first argument sorts first: newer times go first, and equal
// times fall back to id byte order, where "Z" precedes "a".
TEST(PickSpecPieces, ByRecency) {
    std::vector<HistoryEntry> e = {{"b", 5}, {"a", 5}, {"Z", 5}, {"new", 9}, {"old", 0}};
    std::ranges::sort(e, [](const auto& a, const auto& b) { return by_recency(a, b) < 0; });
    const std::vector<HistoryEntry> expected = {{"new", 9}, {"Z", 5}, {"a", 5}, {"b", 5}, {"old", 0}};
    EXPECT_EQ(e, expected);
}

class PickSpec : public test::LiveFixture {
protected:
    void SetUp() override {
        LiveFixture::SetUp();
        repo_ = root() / "repo";
        fs::create_directories(repo_ / ".claude");
        fs::current_path(repo_);
    }
    // This repository's history: (id, seconds ago; negative: in the future; nullopt: no date).
    void history(const std::vector<std::pair<std::string, std::optional<std::int64_t>>>& entries) {
        // A missing age writes "yesterday", which is not a date, to test entries that cannot be
        // dated.
        agent_ids::AgentIdsFile list;
        const auto now = static_cast<std::int64_t>(now_epoch_or_zero());
        for (const auto& [id, ago] : entries)
            list.ids.push_back({id, ago ? format_utc_iso(now - *ago) : std::string("yesterday")});
        ASSERT_TRUE(agent_ids::write_to(repo_ / ".claude" / "LIVE_AGENT_IDS.json", list));
    }
    // Keeps the order of spec["options"], so tests can check ranking as well as content.
    static std::vector<std::string> labels(const Spec& spec) {
        std::vector<std::string> out;
        for (const auto& o : spec["options"]) out.push_back(o["label"].get<std::string>());
        return out;
    }
    fs::path repo_;
    // Ages are read against the same instant the history was written at.
    const test::FixedClock clock_{1778423520};
};

// With no history file the spec offers three prefixed starters and lists the whole pool in the
// body. The key check shows the spec keeps insertion order in its output.
TEST_F(PickSpec, PromptNewWithRepoPrefix) {
    const Spec s = build_history_spec(opener());
    EXPECT_EQ(s["kind"], "prompt-new");
    EXPECT_EQ(labels(s), (std::vector<std::string>{"repo-bug-handler", "repo-executor", "repo-planner"}));
    const std::string body = s["body_addendum"];
    EXPECT_NE(body.find("Full starter pool"), std::string::npos);
    EXPECT_NE(body.find("\n- repo-runner — starter: build/CI runs\n"), std::string::npos);
    EXPECT_TRUE(body.ends_with("\n\n(Or type any other ID — must match [A-Za-z0-9_-]{1,64}.)"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"kind", "header", "question", "options", "body_addendum"}));
    EXPECT_EQ(s["question"], "No agents in this repo's history yet. Pick a starter or type your own.");

    // With no prefix, starters are bare role names.
    const Spec bare = build_prompt_new_spec_for(std::nullopt);
    EXPECT_EQ(labels(bare), (std::vector<std::string>{"bug-handler", "executor", "planner"}));
    EXPECT_NE(bare["body_addendum"].get<std::string>().find("- bug-handler — starter: bug investigation specialist"),
              std::string::npos);
}

// A single offline entry is chosen outright as "auto", with only kind and id. Once solo has a
// ready perch under this process's pid it counts as online and is skipped. No candidates remain,
// so the spec falls back to prompt-new.
TEST_F(PickSpec, AutoSkipsOnlineAgents) {
    history({{"solo", 60}});
    EXPECT_EQ(build_history_spec(opener()).dump(), R"({"kind":"auto","id":"solo"})");
    make_perch("solo", platform::current_pid(), true);
    EXPECT_EQ(build_history_spec(opener())["kind"], "prompt-new");
    // solo stays online, so the offline entries are ranked "../bad" (10s ago) ahead of "other"
    // (120s ago).
    history({{"solo", 60}, {"other", 120}, {"../bad", 10}});
    // An id that is not an agent id is never looked up as a perch and counts as offline.
    const Spec s = build_history_spec(opener());
    EXPECT_EQ(s["kind"], "pick");
    EXPECT_EQ(labels(s), (std::vector<std::string>{"../bad", "other"}));
}

TEST_F(PickSpec, PickOrdersByRecency) {
    history({{"five-days", 5 * 86400}, {"three-hours", 3 * 3600}, {"one-day", 86400}});
    Spec s = build_history_spec(opener());
    EXPECT_EQ(s["kind"], "pick");
    EXPECT_EQ(labels(s), (std::vector<std::string>{"three-hours", "one-day", "five-days"}));
    // Ages show only the largest whole unit: 3 * 3600 seconds becomes "3h ago".
    EXPECT_EQ(s["options"][0]["description"], "3h ago");
    EXPECT_EQ(s["body_addendum"],
              "All known agents in this repo:\n- three-hours — 3h ago\n- one-day — 1d ago\n- five-days — 5d ago"
              "\n\n(Or type a different name as 'Other'.)");

    // Only three options are offered, while the body lists all five entries. A date in the future
    // shows as "0s ago" and ranks first. The undated entry ranks last.
    history({{"a", 1}, {"b", 2}, {"undated", std::nullopt}, {"future", -100}, {"c", 3}});
    s = build_history_spec(opener());
    EXPECT_EQ(labels(s), (std::vector<std::string>{"future", "a", "b"}));
    EXPECT_EQ(s["options"][0]["description"], "0s ago");
    const std::string body = s["body_addendum"];
    EXPECT_EQ(body,
              "All known agents in this repo:\n- future — 0s ago\n- a — 1s ago\n- b — 2s ago\n- c — 3s ago\n"
              "- undated — 56y ago\n\n(Or type a different name as 'Other'.)");
}

// A rejected name still gives a resolve spec, with every flag false and the validator's message in
// "error". The empty string takes this path too.
TEST_F(PickSpec, ResolveInvalidName) {
    for (const std::string name : {"../etc/passwd", ""}) {
        const Spec s = build_spec(opener(), name);
        EXPECT_EQ(s.dump(), R"({"kind":"resolve","name":")" + name +
                                R"(","error":"invalid id: invalid agent_id ')" + name +
                                R"(': must match [A-Za-z0-9_-]{1,64}","in_this_repo_history":false,"live":false,"other_repos":[]})");
    }
}

// Each resolve reports three things: whether the name is in this repository's history, whether a
// matching perch is live here, and the final folder names of the other repositories that hold it.
TEST_F(PickSpec, ResolveAcrossRepositories) {
    history({{"known", 60}});
    EXPECT_EQ(build_resolve_spec(opener(), "known").dump(),
              R"({"kind":"resolve","name":"known","in_this_repo_history":true,"live":false,"other_repos":[]})");

    // This very folder, written another way, is this repository.
    make_perch("here", platform::current_pid(), true, PerchState::Live, std::nullopt, (repo_ / "." / "").string());
    EXPECT_EQ(build_resolve_spec(opener(), "here").dump(),
              R"({"kind":"resolve","name":"here","in_this_repo_history":false,"live":true,"other_repos":[]})");

    fs::create_directories(root() / "x" / "other-repo");
    make_perch("far", platform::current_pid(), false, PerchState::Live, std::nullopt,
               (root() / "x" / "other-repo").string());
    // far's perch is not ready and lies in another folder, so it is not live; only its folder name
    // is reported.
    EXPECT_EQ(build_resolve_spec(opener(), "far").dump(),
              R"({"kind":"resolve","name":"far","in_this_repo_history":false,"live":false,"other_repos":["other-repo"]})");
    fs::create_directories(root() / "y" / "other-repo");
    test::spit(state().ready_file("far"), "");
    // A second perch bearing the name from another folder with the same final name, a
    // perch without a folder, a worker and a perch whose folder only looks like the name.
    make_perch("far2", platform::current_pid(), false, PerchState::Live, std::nullopt,
               (root() / "y" / "other-repo").string());
    make_perch("far3", std::string("BUSY"), false);
    make_perch("far-w12", platform::current_pid(), true, PerchState::Working, std::nullopt, "/elsewhere/w");
    // Rewriting quill_id makes these perches claim the name "far" even though their folders have
    // other names.
    for (const char* folder : {"far2", "far3", "far-w12"}) {
        auto info = *read_info_file(platform::system_disk(), state().info_file(folder));
        info.quill_id = "far";
        write_info_file(platform::system_disk(), state().info_file(folder), info);
    }
    make_perch("same-folder", platform::current_pid(), true, PerchState::Live, std::nullopt, "/nope/decoy");
    Spec s = build_resolve_spec(opener(), "far");
    EXPECT_TRUE(s["live"]);
    // Perches come in listing order, which the file system chooses.
    auto repos = s["other_repos"].get<std::vector<std::string>>();
    std::ranges::sort(repos);
    // "other-repo" appears once although two folders end in that name, and the folderless perch
    // shows as "<unknown>". Neither the working perch far-w12 nor same-folder adds an entry.
    EXPECT_EQ(repos, (std::vector<std::string>{"<unknown>", "other-repo"}));
}

}  // namespace
}  // namespace quill::live
