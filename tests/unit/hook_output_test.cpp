/*
 * Tests hook_output's perch lookups against a fresh state home: listing self perches, finding one
 * by parent pid or by session id, patching a record's session id, and the session cache file. Each
 * fixture test builds perch folders with the perch helper, which writes a ready marker and an
 * info.json record, and then calls the lookup under test on state(). The session lookup is checked
 * to consult the cache first. It falls back to a scan when the cache is wrong, and then to the
 * parent pid match, which also rewrites the chosen record's session id. Records whose quill id is
 * not a plain name are checked never to be listed, chosen or written.
 */
#include <gtest/gtest.h>

#include <optional>
#include <set>

#include "common/hook_output.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/fresh_home.h"

namespace quill {
namespace {

using test::spit;

// Each test starts from a fresh home and keeps this process's parent pid, so perches can be made
// that match it (parent_) or miss it (parent_ + 1).
class SessionLookup : public test::FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        const auto p = platform::get_parent_pid();
        // GTEST_SKIP in SetUp skips the whole test body, since the parent pid lookups would have
        // nothing to compare against.
        if (!p) GTEST_SKIP() << "no parent process to match";
        parent_ = *p;
    }

    // A perch folder named `folder` holding a record; `ready` unless told otherwise.
    static void perch(const std::string& folder, const std::string& quill_id, PerchState state,
                      std::optional<std::uint32_t> parent, const std::string& session = "", bool ready = true) {
        // The folder name and the recorded quill id are passed separately so a test can make them
        // differ, as "renamed" does, or make the id climb out of the roost.
        const fs::path dir = test::scratch_state().perch(folder);
        fs::create_directories(dir);
        // Leaving out the ready file makes the perch unready, and the listing tests expect such a
        // perch to be excluded.
        if (ready) spit(dir / "ready", "");
        const InfoJson info = InfoJson::make(quill_id, "listen", 1, session, state, parent, std::nullopt);
        // A fatal assertion inside this void helper returns only from the helper; the calling test
        // goes on and reports the failure.
        ASSERT_TRUE(write_info_file(platform::system_disk(), dir / "info.json", info));
    }

    // Ids are gathered into a set so the comparison ignores listing order; a listing that fails is
    // reported as a test failure.
    std::set<std::string> self_ids() const {
        std::set<std::string> out;
        const auto list = hook_output::list_self_perches(state());
        EXPECT_TRUE(list.has_value());
        for (const auto& [id, info] : *list) out.insert(id);
        return out;
    }

    std::uint32_t parent_ = 0;
};

// An empty roost is a successful listing with no entries, not a failure, and both finders then
// return nothing.
TEST_F(SessionLookup, EmptyRoostGivesEmptyListAndNoMatch) {
    const auto list = hook_output::list_self_perches(state());
    ASSERT_TRUE(list.has_value());
    EXPECT_TRUE(list->empty());
    EXPECT_FALSE(hook_output::find_perch_by_parent_pid(state()));
    EXPECT_FALSE(hook_output::find_perch_by_session(state(), "s1"));
}

// Only Listener, Capsule, Live and Working perches are listed. Psyche, Spine and Touch are not,
// and neither is an unready perch.
TEST_F(SessionLookup, SelfPerchesByKindReadinessAndId) {
    const struct {
        const char* folder;
        const char* quill_id;
        PerchState state;
        bool ready;
        bool listed;
    } cases[] = {
        {"listener", "listener", PerchState::Listener, true, true},
        {"capsule", "capsule", PerchState::Capsule, true, true},
        {"live", "live", PerchState::Live, true, true},
        {"working", "working", PerchState::Working, true, true},
        {"a-psyche", "a-psyche", PerchState::Psyche, true, false},
        {"spine", "spine", PerchState::Spine, true, false},
        {"touch", "touch", PerchState::Touch, true, false},
        {"unready", "unready", PerchState::Live, false, false},
        {"renamed", "recorded", PerchState::Live, true, true},
        // Records naming something other than an agent id are never trusted.
        {"climber", "../../outside", PerchState::Live, true, false},
        {"slash", "a/b", PerchState::Live, true, false},
        {"empty", "", PerchState::Live, true, false},
    };
    // The expected set holds recorded ids, so "renamed" is expected as "recorded", the id in its
    // record, not its folder name.
    std::set<std::string> want;
    for (const auto& c : cases) {
        perch(c.folder, c.quill_id, c.state, parent_, "", c.ready);
        if (c.listed) want.insert(c.quill_id);
    }
    // A ready perch with unparsable info.json, and a session cache file in the roost, must neither
    // appear nor make the listing fail.
    spit(state().perch("garbled") / "ready", "");
    spit(state().perch("garbled") / "info.json", "{not valid json");
    spit(hook_output::session_cache_path(state()), "{}");
    EXPECT_EQ(self_ids(), want);
}

// Each of the first five perches misses for one reason: no parent, another parent, Psyche state,
// not ready, or an id leaving the roost. So nothing matches until "mine" is added.
TEST_F(SessionLookup, ParentLookupMatchesOnlyReadySelfPerchesWithThatParent) {
    perch("no-parent", "no-parent", PerchState::Live, std::nullopt);
    perch("other-parent", "other-parent", PerchState::Live, parent_ + 1);
    perch("psy-psyche", "psy-psyche", PerchState::Psyche, parent_);
    perch("unready", "unready", PerchState::Live, parent_, "", false);
    perch("planted", "../planted", PerchState::Live, parent_);
    EXPECT_FALSE(hook_output::find_perch_by_parent_pid(state()));

    perch("mine", "mine", PerchState::Live, parent_, "");
    EXPECT_EQ(hook_output::find_perch_by_parent_pid(state()), "mine");
}

// Two listeners share the parent, so the answer is compared with the listing's own first entry
// rather than with a fixed name.
TEST_F(SessionLookup, ParentLookupTakesFirstInListingOrder) {
    perch("one", "one", PerchState::Listener, parent_);
    perch("two", "two", PerchState::Listener, parent_);
    const auto list = hook_output::list_self_perches(state());
    ASSERT_TRUE(list && list->size() == 2);
    EXPECT_EQ(hook_output::find_perch_by_parent_pid(state()), list->front().first);
}

TEST_F(SessionLookup, SessionLookupBySessionIdThenByParentWithPatch) {
    perch("by-session", "by-session", PerchState::Listener, parent_ + 1, "s-known");
    perch("by-parent", "by-parent", PerchState::Live, parent_, "s-old");
    // "by-session" has another parent, so only its recorded session id can find it.
    EXPECT_EQ(hook_output::find_perch_by_session(state(), "s-known"), "by-session");

    const InfoJson before = *read_info_file(platform::system_disk(), state().info_file("by-parent"));
    // No record holds "s-new", so the lookup falls back to the parent match, finds "by-parent" and
    // writes "s-new" into its record.
    EXPECT_EQ(hook_output::find_perch_by_session(state(), "s-new"), "by-parent");
    InfoJson after = *read_info_file(platform::system_disk(), state().info_file("by-parent"));
    EXPECT_EQ(after.session_id, "s-new");
    // Putting the old session id back lets one whole-record comparison show that no other field
    // changed.
    after.session_id = before.session_id;
    EXPECT_EQ(after, before) << "the patch keeps every other field";
    // Now found by its session id directly, also without the cache.
    hook_output::clear_session_cache(state());
    // With the cache cleared, the match can only come from the session id now written in the
    // record.
    EXPECT_EQ(hook_output::find_perch_by_session(state(), "s-new"), "by-parent");
}

TEST_F(SessionLookup, SessionCacheIsUsedOnlyWhileItIsRight) {
    perch("alpha", "alpha", PerchState::Live, parent_ + 1, "s1");
    EXPECT_EQ(hook_output::find_perch_by_session(state(), "s1"), "alpha");
    // The first successful lookup leaves a cache entry pairing the session with the perch it
    // found.
    const auto cached = hook_output::parse_session_cache(test::slurp(hook_output::session_cache_path(state())));
    ASSERT_TRUE(cached);
    EXPECT_EQ(*cached, (hook_output::SessionCacheEntry{"s1", "alpha"}));

    // Cache entries that are wrong in every way are ignored, and the scan answers.
    perch("a-psyche", "a-psyche", PerchState::Psyche, parent_ + 1, "s1");
    perch("unready", "unready", PerchState::Live, parent_ + 1, "s1", false);
    perch("moved-on", "moved-on", PerchState::Live, parent_ + 1, "s2");
    // Each bad target is wrong in one way: it leaves the roost, names a Psyche perch or an unready
    // one, names a perch whose record holds another session, or names no folder.
    for (const char* bad_target : {"../outside", "a-psyche", "unready", "moved-on", "missing"}) {
        spit(hook_output::session_cache_path(state()), hook_output::render_session_cache({"s1", bad_target}));
        EXPECT_EQ(hook_output::find_perch_by_session(state(), "s1"), "alpha") << bad_target;
    }
    // These are an empty file, non-JSON, a JSON array, an entry missing perch_id, and a numeric
    // session_id.
    for (const char* garbage : {"", "not json", "[]", R"({"session_id":"s1"})", R"({"session_id":1,"perch_id":"x"})"}) {
        spit(hook_output::session_cache_path(state()), garbage);
        EXPECT_EQ(hook_output::find_perch_by_session(state(), "s1"), "alpha") << garbage;
    }
    // Following the "../outside" cache entry must not have created anything beside the roost.
    EXPECT_FALSE(fs::exists(state().roost().parent_path() / "outside"));
}

TEST_F(SessionLookup, PlantedRecordCannotSteerTheSessionPatch) {
    // A record whose id climbs out of the roost matches this session's process; were
    // it chosen, the session patch would rewrite the record outside the roost.
    perch("planted", "../../escaped", PerchState::Live, parent_, "s-old");
    // A valid record is placed where the planted id points, so choosing that perch would have been
    // able to read and rewrite it.
    const fs::path outside = state().roost() / ".." / ".." / "escaped" / "info.json";
    spit(outside, info_to_json(InfoJson::make("escaped", "listen", 1, "s-old", PerchState::Live, parent_, {})));
    const std::string before = test::slurp(outside);
    EXPECT_FALSE(hook_output::find_perch_by_parent_pid(state()));
    EXPECT_FALSE(hook_output::find_perch_by_session(state(), "s-new"));
    // The outside record keeps its text, and the planted perch's own record keeps its old session
    // id.
    EXPECT_EQ(test::slurp(outside), before);
    EXPECT_EQ(read_info_file(platform::system_disk(), state().info_file("planted"))->session_id, "s-old");
}

// Both perches record the same session; whichever perch the cache names is returned, which shows
// the cache is read before the scan.
TEST_F(SessionLookup, RightCacheEntryIsConsultedFirst) {
    perch("alpha", "alpha", PerchState::Live, parent_ + 1, "shared");
    perch("beta", "beta", PerchState::Live, parent_ + 1, "shared");
    for (const char* cached : {"alpha", "beta"}) {
        spit(hook_output::session_cache_path(state()), hook_output::render_session_cache({"shared", cached}));
        EXPECT_EQ(hook_output::find_perch_by_session(state(), "shared"), cached);
    }
}

TEST_F(SessionLookup, PatchSessionId) {
    perch("target", "target", PerchState::Listener, std::nullopt, "old");
    hook_output::patch_session_id(state(), "target", "new");
    EXPECT_EQ(read_info_file(platform::system_disk(), state().info_file("target"))->session_id, "new");
    // Only ready and info.json may remain, so the patch must leave no temporary file in the
    // folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(state().perch("target")), fs::directory_iterator()), 2)
        << "only ready and info.json: no temporary file left";

    // Patching an absent id must not create its folder. Ids that climb out or are empty must leave
    // "target" untouched.
    hook_output::patch_session_id(state(), "absent", "new");
    EXPECT_FALSE(fs::exists(state().perch("absent")));
    hook_output::patch_session_id(state(), "../target", "evil");
    hook_output::patch_session_id(state(), "", "evil");
    EXPECT_EQ(read_info_file(platform::system_disk(), state().info_file("target"))->session_id, "new");
}

TEST_F(SessionLookup, ClearSessionCache) {
    // Clearing with no cache file present is a no-op, not an error.
    hook_output::clear_session_cache(state());  // no file: nothing happens
    spit(hook_output::session_cache_path(state()), "x");
    EXPECT_EQ(hook_output::session_cache_path(state()), state().roost() / ".session-cache");
    hook_output::clear_session_cache(state());
    EXPECT_FALSE(fs::exists(hook_output::session_cache_path(state())));
}

// Rendering escapes the quote inside the session id and writes session_id before perch_id; parsing
// that text gives back an equal entry.
TEST(SessionCacheText, RoundTrip) {
    const hook_output::SessionCacheEntry e{"sess \"1\"", "agent-1"};
    EXPECT_EQ(hook_output::render_session_cache(e), R"({"session_id":"sess \"1\"","perch_id":"agent-1"})");
    EXPECT_EQ(hook_output::parse_session_cache(hook_output::render_session_cache(e)), e);
}

}  // namespace
}  // namespace quill
