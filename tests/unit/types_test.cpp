/*
 * Checks the JSON form of InfoJson. Writing emits compact keys in a fixed order and leaves out
 * unset optionals, and reading accepts pretty or older records but refuses malformed ones. The
 * file helpers read back what write_info_file stored. The pid is either a uint32 number or text
 * such as "BUSY", and the alternative a record holds decides what get_pid_from_info returns.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/roost.h"
#include "common/types.h"
#include "support/temp_home.h"

namespace quill {
namespace {

// Keys follow field order, not alphabetical order. session_id is written even when empty, while
// parent_pid and cwd appear only when set.
TEST(InfoJson, WritesCompactKeysInOrder) {
    InfoJson info;
    info.quill_id = "agent";
    info.started = "2026-01-02 03:04:05 PT";
    info.mode = "listen";
    info.pid = 42u;
    info.session_id = "";
    info.state = PerchState::Live;
    info.parent_pid = 7;
    info.cwd = "/repo/foo";
    EXPECT_EQ(info_to_json(info),
              R"({"quill_id":"agent","started":"2026-01-02 03:04:05 PT","mode":"listen","pid":42,)"
              R"("session_id":"","state":"live","parent_pid":7,"cwd":"/repo/foo"})");
    // Cleared optionals drop their keys entirely, and a text pid is written quoted.
    info.pid = std::string("BUSY");
    info.cwd.reset();
    info.parent_pid.reset();
    info.state = PerchState::Capsule;
    EXPECT_EQ(info_to_json(info),
              R"({"quill_id":"agent","started":"2026-01-02 03:04:05 PT","mode":"listen","pid":"BUSY",)"
              R"("session_id":"","state":"capsule"})");
    // A record with a text pid and no optionals survives a write and a read unchanged.
    EXPECT_EQ(info_from_json(info_to_json(info)), info);
}

// make fills started itself and writes cwd only when one is given.
TEST(InfoJson, MakeStampsAndLeavesOptionalsAbsent) {
    const auto live = InfoJson::make("a", "listen", 5, "s", PerchState::Live, 9, std::string("/w"));
    EXPECT_FALSE(live.started.empty());
    EXPECT_NE(info_to_json(live).find(R"("cwd":"/w")"), std::string::npos);
    const auto plain = InfoJson::make("a", "listen", 5, "s", PerchState::Listener, std::nullopt, std::nullopt);
    EXPECT_EQ(info_to_json(plain).find("cwd"), std::string::npos);
    EXPECT_FALSE(plain.parent_id || plain.agent_id);
}

// Unknown keys, nested ones included, are skipped rather than kept, and a JSON null for cwd reads
// as absent.
TEST(InfoJson, ReadsPrettyOlderRecordsAndSkipsUnknownKeys) {
    const auto info = info_from_json(R"({
  "quill_id": "old",
  "started": "x",
  "mode": "listen",
  "pid": 12,
  "session_id": "s",
  "state": "listener",
  "extra": {"nested": [1, 2]},
  "cwd": null
})");
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<std::uint32_t>(info->pid), 12u);
    EXPECT_FALSE(info->cwd || info->parent_pid || info->parent_id || info->agent_id);
    EXPECT_EQ(info_to_json(*info).find("extra"), std::string::npos);
}

// A JSON number up to 4294967295 becomes the numeric pid, and a JSON string stays text even when
// all digits. Anything else makes the whole record unreadable: numbers past that range, negatives,
// fractions, exponents, null, booleans, arrays or objects.
TEST(InfoJson, PidForms) {
    const auto with_pid = [](const std::string& pid) {
        return info_from_json(R"({"quill_id":"a","started":"x","mode":"m","pid":)" + pid +
                              R"(,"session_id":"","state":"listener"})");
    };
    EXPECT_EQ(std::get<std::string>(with_pid(R"("BUSY")")->pid), "BUSY");
    EXPECT_EQ(std::get<std::string>(with_pid(R"("123")")->pid), "123");  // a string of digits stays text
    EXPECT_EQ(std::get<std::uint32_t>(with_pid("4294967295")->pid), 4294967295u);
    for (const char* bad : {"-1", "1.5", "4294967296", "1e3", "null", "true", "[]", "{}"})
        EXPECT_FALSE(with_pid(bad)) << bad;
}

// Refused: a missing required key, a state in another letter case, a repeated key, text after the
// object, a negative parent_pid, a non-string cwd, a non-object and anything that is not JSON.
TEST(InfoJson, UnreadableRecords) {
    const char* bad[] = {
        R"({"quill_id":"a","mode":"m","pid":1,"session_id":"","state":"listener"})",                 // no started
        R"({"quill_id":"a","started":"x","mode":"m","pid":1,"session_id":""})",                      // no state
        R"({"quill_id":"a","started":"x","mode":"m","pid":1,"session_id":"","state":"Capsule"})",    // case
        R"({"quill_id":"a","started":"x","mode":"m","pid":1,"session_id":"","session_id":"b","state":"live"})",
        R"({"quill_id":"a","started":"x","mode":"m","pid":1,"session_id":"","state":"live"} x)",
        R"({"quill_id":"a","started":"x","mode":"m","pid":1,"session_id":"","state":"live","parent_pid":-1})",
        R"({"quill_id":"a","started":"x","mode":"m","pid":1,"session_id":"","state":"live","cwd":5})",
        R"(["not an object"])",
        "{not valid json",
        "",
    };
    for (const char* text : bad) EXPECT_FALSE(info_from_json(text)) << text;
}

TEST(InfoJson, FileReadersAndAtomicWrite) {
    const auto dir = test::make_temp_dir();
    EXPECT_EQ(get_pid_from_info(platform::system_disk(), dir), std::nullopt);
    auto info = InfoJson::make("a", "listen", 77, "s", PerchState::Listener, 88, std::nullopt);
    ASSERT_TRUE(write_info_file(platform::system_disk(), dir / "info.json", info));
    EXPECT_EQ(read_info_file(platform::system_disk(), dir / "info.json"), info);
    EXPECT_EQ(get_pid_from_info(platform::system_disk(), dir), 77u);
    EXPECT_EQ(read_info_file(platform::system_disk(), dir / "info.json")->parent_pid, 88u);
    info.pid = std::string("BUSY");
    ASSERT_TRUE(write_info_file(platform::system_disk(), dir / "info.json", info));
    // A text pid gives no pid, though the rest of the record still reads.
    EXPECT_EQ(get_pid_from_info(platform::system_disk(), dir), std::nullopt);
    EXPECT_EQ(read_info_file(platform::system_disk(), dir / "info.json")->parent_pid, 88u);
    // Bytes that are not JSON make the read fail rather than return a partial record.
    std::ofstream(dir / "info.json") << "\xff\xfe";
    EXPECT_EQ(read_info_file(platform::system_disk(), dir / "info.json"), std::nullopt);
}

}  // namespace
}  // namespace quill
