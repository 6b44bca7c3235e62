/*
 * Tests the wrapper's handoff state: the exact JSON text `to_json` writes, how strictly
 * `from_json` reads it, and the write and load-and-delete cycle on disk under a fresh home's
 * "agent-psyche" perch. The text tests need no disk. The fixture tests create the perch first,
 * because `write_atomic` makes no missing folder. A stored state is read once and removed. Garbage
 * is removed too, but a file whose bytes are not valid UTF-8 is kept.
 */
#include <gtest/gtest.h>

#include "common/state_dir.h"
#include "common/roost.h"
#include "live/wrapper/wrapper_state.h"
#include "support/fresh_home.h"

namespace quill::wrapper_state {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

class WrapperState : public test::FreshHome {
protected:
    // The expected location, built by hand so the round-trip test can check that `state_path`
    // agrees with it.
    fs::path path() const { return state().perch("agent-psyche") / "wrapper-state.json"; }
    void SetUp() override {
        FreshHome::SetUp();
        fs::create_directories(state().perch("agent-psyche"));
    }
    // Counts every entry, folders included, so a leftover temporary file beside the target raises
    // the count above one.
    static std::size_t entries(const fs::path& dir) {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
    }
};

TEST(WrapperStateText, ExactText) {
    EXPECT_EQ(to_json({"abc-123", 42, 1714000000}),
              "{\n  \"session_uuid\": \"abc-123\",\n  \"gen\": 42,\n  \"last_fresh_launch_epoch\": 1714000000\n}");
    // Extremes: an empty uuid, and the largest 32-bit and 64-bit values, which must print in full
    // digits.
    EXPECT_EQ(to_json({"", 4294967295u, 18446744073709551615ull}),
              "{\n  \"session_uuid\": \"\",\n  \"gen\": 4294967295,\n"
              "  \"last_fresh_launch_epoch\": 18446744073709551615\n}");
}

// Accepted: any key order, surrounding whitespace, and unknown keys (even a nested "gen") skipped.
// Rejected: a duplicate or missing key, a key differing in case, a wrong type, a negative,
// fraction or exponent number, a value one past its type's range (4294967296 is 2^32), an array,
// and trailing text.
TEST(WrapperStateText, StrictReading) {
    const WrapperHandoffState s{"u", 1, 2};
    const std::pair<const char*, std::optional<WrapperHandoffState>> cases[] = {
        {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2})", s},
        {R"({"last_fresh_launch_epoch":2,"gen":1,"session_uuid":"u"})", s},
        {R"( {"x":{"y":[1,{"gen":5}]},"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2,"x":null} )", s},
        {R"({"session_uuid":"u","gen":4294967295,"last_fresh_launch_epoch":18446744073709551615})",
         WrapperHandoffState{"u", 4294967295u, 18446744073709551615ull}},
        {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2,"gen":1})", std::nullopt},
        {R"({"session_uuid":"u","gen":1})", std::nullopt},
        {R"({"Session_uuid":"u","gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":1,"gen":1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"u","gen":-1,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"u","gen":1.5,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"u","gen":1e2,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"u","gen":"1","last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"u","gen":null,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"u","gen":4294967296,"last_fresh_launch_epoch":2})", std::nullopt},
        {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":18446744073709551616})", std::nullopt},
        {R"(["u",1,2])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
        {R"({"session_uuid":"u","gen":1,"last_fresh_launch_epoch":2} x)", std::nullopt},
    };
    // Streaming `text` names the failing input in the test output.
    for (const auto& [text, want] : cases) EXPECT_EQ(from_json(text), want) << text;
}

TEST_F(WrapperState, RoundTripDeletesTheFile) {
    EXPECT_EQ(state_path(state(), "agent-psyche"), path());
    const WrapperHandoffState s{"abc-123", 42, 1714000000};
    ASSERT_TRUE(write_atomic(state(), "agent-psyche", s));
    EXPECT_TRUE(fs::exists(path()));
    EXPECT_EQ(entries(path().parent_path()), 1u) << "no temporary file is left beside the target";
    EXPECT_EQ(load_and_delete(state(), "agent-psyche"), s);
    EXPECT_FALSE(fs::exists(path()));
    EXPECT_EQ(load_and_delete(state(), "agent-psyche"), std::nullopt) << "a state is used once";
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(WrapperState, GarbageIsReadAsNothingAndRemoved) {
    spit(path(), "not json");
    EXPECT_EQ(load_and_delete(state(), "agent-psyche"), std::nullopt);
    EXPECT_FALSE(fs::exists(path()));
}

TEST_F(WrapperState, UnreadableFileStays) {
    // The byte 0xff is never valid UTF-8, so this file is kept, unlike the parseable-but-wrong
    // text in the test above.
    spit(path(), "{\"session_uuid\":\"\xff\"}");
    EXPECT_EQ(load_and_delete(state(), "agent-psyche"), std::nullopt);
    EXPECT_TRUE(fs::exists(path()));
}

TEST_F(WrapperState, FailedWriteLeavesNoTemporaryFile) {
    // A folder where the file should be: the rename fails, and the target's folder
    // holds nothing new afterwards.
    fs::create_directories(path() / "inner");
    EXPECT_FALSE(write_atomic(state(), "agent-psyche", {"u", 1, 2}));
    // The one entry is the folder standing at the target's name, so no temporary file remains.
    EXPECT_EQ(entries(path().parent_path()), 1u);
    // A missing folder is an error, and nothing is created.
    const fs::path nowhere = state().perch("absent") / "wrapper-state.json";
    EXPECT_FALSE(write_atomic(state(), "absent", {"u", 1, 2}));
    EXPECT_FALSE(fs::exists(nowhere.parent_path()));
}

TEST_F(WrapperState, OverwritesAnEarlierState) {
    ASSERT_TRUE(write_atomic(state(), "agent-psyche", {"old", 1, 1}));
    ASSERT_TRUE(write_atomic(state(), "agent-psyche", {"new", 2, 2}));
    // The second write replaces the first whole, leaving exactly the new text.
    EXPECT_EQ(slurp(path()), to_json({"new", 2, 2}));
}

}  // namespace
}  // namespace quill::wrapper_state
