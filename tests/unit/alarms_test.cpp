/*
 * Tests cover several parts of the alarm code: the exact JSON form of an alarm list, the parser
 * that keeps good elements and drops bad ones, and the rule that decides whether a file's
 * modification time shows it unchanged. They also cover the disk helpers that write, load and
 * classify alarm files, including failed writes, and the pulse path, the clock wrapper, the
 * scheduling helpers and the text renderers. File tests get a directory from test::make_temp_dir
 * and a target path in it, and they expect that directory to hold only what the test put there.
 * The clock and time-zone tests change process-wide state and put it back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "support/fresh_home.h"
#include "common/time.h"
#include "quill/alarms.h"
#include "common/debug_quote.h"
#include "common/stop.h"
#include "support/fixed_clock.h"
#include "support/temp_home.h"

namespace quill {
namespace {

using test::slurp;
using test::spit;

namespace fs = std::filesystem;
using i64 = std::int64_t;

// Counts the directory's entries without recursing. After a write, a count of 1 shows that no
// temporary file was left beside the target.
std::size_t entries_in(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Every test gets its own directory. The target file does not exist until the test writes it.
class AlarmFile : public ::testing::Test {
protected:
    fs::path dir = test::make_temp_dir();
    fs::path file = dir / "agent.json";
};

TEST(AlarmFormat, WrittenFormIsExact) {
    EXPECT_EQ(render_alarm_list({}), "[]");
    EXPECT_EQ(render_alarm_list({{1700000000, "first"}, {1700000100, "second"}}),
              "[\n"
              "  {\n"
              "    \"epoch\": 1700000000,\n"
              "    \"message\": \"first\"\n"
              "  },\n"
              "  {\n"
              "    \"epoch\": 1700000100,\n"
              "    \"message\": \"second\"\n"
              "  }\n"
              "]");
    // Standard escapes; non-ASCII stays UTF-8; negative epochs are plain integers.
    EXPECT_EQ(render_alarm_list({{-5, "caf\xC3\xA9 \"q\" \\ a\nb\tc\x01"}}),
              "[\n  {\n    \"epoch\": -5,\n    \"message\": \"caf\xC3\xA9 \\\"q\\\" \\\\ a\\nb\\tc\\u0001\"\n  }\n]");
}

// The message with the invalid byte is written with the replacement sequence in its place. The
// text therefore stays valid UTF-8, and both entries parse back, with the first one unchanged.
TEST(AlarmFormat, ABrokenMessageDoesNotCostTheList) {
    const std::string text = render_alarm_list({{1, "fine"}, {2, "bad \xFF"}});
    const auto back = parse_alarm_list(text);
    ASSERT_TRUE(back.has_value()) << text;
    ASSERT_EQ(back->size(), 2u);
    EXPECT_EQ((*back)[0], (AlarmEntry{1, "fine"}));
    EXPECT_EQ((*back)[1].message, "bad \xEF\xBF\xBD");
}

// An element is kept only if it is an object with an integer epoch inside the signed 64-bit range
// and a string message. Fractions, quoted numbers, null, booleans, values beyond that range,
// missing fields and non-object elements are each dropped on their own. Extra keys are ignored,
// and the kept entries stay in input order.
TEST(AlarmFormat, ReadingRulesDropBadElementsAndKeepOrder) {
    const auto got = parse_alarm_list(R"([
        {"epoch": 3, "message": "keep-1"},
        {"epoch": 1.5, "message": "fraction"},
        {"epoch": "4", "message": "string epoch"},
        {"epoch": 5},
        {"message": "no epoch"},
        {"epoch": 6, "message": 7},
        {"epoch": 18446744073709551615, "message": "too large"},
        {"epoch": 99999999999999999999, "message": "far too large"},
        {"epoch": 9223372036854775807, "message": "max"},
        {"epoch": -9223372036854775808, "message": "min"},
        {"epoch": null, "message": "null"},
        {"epoch": true, "message": "bool"},
        "text", 12, null, [1, "x"],
        {"extra": 1, "message": "keep-2", "epoch": 2}
    ])");
    ASSERT_TRUE(got.has_value());
    // Both ends of the i64 range are accepted, and "keep-2" shows that key order inside an object
    // does not matter.
    const std::vector<AlarmEntry> want = {{3, "keep-1"},
                                          {9223372036854775807, "max"},
                                          {std::numeric_limits<i64>::min(), "min"},
                                          {2, "keep-2"}};
    EXPECT_EQ(*got, want);
}

// The whole text must be one JSON array with nothing after it, and it must be valid UTF-8. Any
// other text gives no list at all, unlike a bad element inside a valid array. Whitespace around an
// empty array is allowed.
TEST(AlarmFormat, OnlyAnArrayOfUtf8JsonIsAList) {
    for (const std::string text : {"{\"epoch\": 1, \"message\": \"x\"}", "not json", "[", "", "42",
                                   "[{\"epoch\": 1, \"message\": \"x\"}] trailing", "[\"\xFF\"]"})
        EXPECT_FALSE(parse_alarm_list(text).has_value()) << text;
    EXPECT_EQ(parse_alarm_list("[]"), std::vector<AlarmEntry>{});
    EXPECT_EQ(parse_alarm_list(" [ ] \n"), std::vector<AlarmEntry>{});
}

// Both absent counts as unchanged, and appearing, vanishing or a different time counts as changed.
// Equal times count as unchanged only when they lie clearly before now. A time within the last
// millisecond, or one ahead of the clock, is treated as changed, because another write in the same
// tick could leave an identical time.
TEST(AlarmFileTime, EqualTimesProveNothingUntilTheyLieClearlyInThePast) {
    using namespace std::chrono_literals;
    // Taking now from the file clock keeps it comparable with file_time_type values.
    const auto now = std::filesystem::file_time_type::clock::now();
    using T = std::optional<std::filesystem::file_time_type>;
    const struct {
        const char* what;
        T loaded, current;
        bool unchanged;
    } cases[] = {
        {"nothing then, nothing now", std::nullopt, std::nullopt, true},
        {"a file appeared", std::nullopt, now - 1h, false},
        {"the file went", now - 1h, std::nullopt, false},
        {"a new time", now - 1h, now - 30min, false},
        {"the same old time", now - 1h, now - 1h, true},
        {"the same time, within the clock's last tick", now - 1ms, now - 1ms, false},
        {"the same time, ahead of the clock", now + 1h, now + 1h, false},
    };
    for (const auto& c : cases) EXPECT_EQ(alarm_file_unchanged(c.loaded, c.current, now), c.unchanged) << c.what;
}

// The message with an embedded newline must survive the round trip. A file that exists after the
// write must report a time.
TEST_F(AlarmFile, RoundTripKeepsOrderAndGivesAModificationTime) {
    const std::vector<AlarmEntry> entries = {{1700000000, "first"}, {1700000100, "second\nline"}};
    write_back(platform::system_disk(), file, entries);
    const auto loaded = load_with_mtime(platform::system_disk(), file);
    EXPECT_EQ(loaded.entries, entries);
    EXPECT_TRUE(loaded.mtime.has_value());
    EXPECT_EQ(entries_in(dir), 1u) << "a temporary file was left behind";
}

// Writing an empty list over a non-empty one leaves a file holding exactly "[]"; the file is not
// removed.
TEST_F(AlarmFile, EmptyListIsWrittenAsTwoCharacters) {
    write_back(platform::system_disk(), file, {{1, "x"}});
    write_back(platform::system_disk(), file, {});
    EXPECT_EQ(slurp(file), "[]");
}

// Loading a missing file must not create it. read_alarm_file reports it as Missing rather than as
// empty.
TEST_F(AlarmFile, MissingFileLoadsEmptyWithoutTimeAndIsNotCreated) {
    const auto loaded = load_with_mtime(platform::system_disk(), file);
    EXPECT_TRUE(loaded.entries.empty());
    EXPECT_FALSE(loaded.mtime.has_value());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_alarm_file(platform::system_disk(), file).state, AlarmFileRead::State::Missing);
}

// Every unusable content loads as an empty list but keeps its time. read_alarm_file separates
// Malformed text from Blank text, which is empty or whitespace only. The final check in the loop
// proves that reading never rewrites the file.
TEST_F(AlarmFile, UnusableFilesLoadEmptyWithTheirTime) {
    using S = AlarmFileRead::State;
    const std::pair<std::string, S> cases[] = {
        {"{\"epoch\": 1, \"message\": \"x\"}", S::Malformed},
        {"[{\"epoch\": 1,", S::Malformed},
        {"[\"caf\xE9\"]", S::Malformed},
        {"", S::Blank},
        {"\n  \t", S::Blank},
    };
    for (const auto& [content, state] : cases) {
        spit(file, content);
        const auto loaded = load_with_mtime(platform::system_disk(), file);
        EXPECT_TRUE(loaded.entries.empty()) << content;
        EXPECT_TRUE(loaded.mtime.has_value()) << content;
        EXPECT_EQ(read_alarm_file(platform::system_disk(), file).state, state) << content;
        EXPECT_EQ(slurp(file), content) << "a reader changed the file";
    }
    // A directory in the file's place cannot be read as a file. It is reported as Unreadable, with
    // a non-empty error message and still a time.
    fs::remove(file);
    fs::create_directory(file);
    const auto unreadable = read_alarm_file(platform::system_disk(), file);
    EXPECT_EQ(unreadable.state, S::Unreadable);
    EXPECT_FALSE(unreadable.error.empty());
    EXPECT_TRUE(unreadable.mtime.has_value());
    EXPECT_TRUE(load_with_mtime(platform::system_disk(), file).entries.empty());
}

// Of the four elements only {10, "b"} has both an integer epoch and a string message.
TEST_F(AlarmFile, GoodElementsLoadBesideBadOnes) {
    spit(file, R"([{"epoch": 1.5, "message": "a"}, {"epoch": 10, "message": "b"}, {"epoch": "x", "message": "c"},
                   {"epoch": 20}])");
    EXPECT_EQ(load_with_mtime(platform::system_disk(), file).entries, (std::vector<AlarmEntry>{{10, "b"}}));
}

// write_back_checked returns an empty optional on failure. write_back on the same path returns
// without creating the missing parent folder.
TEST_F(AlarmFile, FailedWritesChangeNothingAndCreateNoFolder) {
    const fs::path in_missing = dir / "missing" / "agent.json";
    EXPECT_FALSE(write_back_checked(platform::system_disk(), in_missing, {{1, "x"}}).has_value());
    write_back(platform::system_disk(), in_missing, {{1, "x"}});
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A folder in the file's place: the rename fails, the folder stays, no
    // temporary file is left.
    fs::create_directory(file);
    fs::create_directory(file / "inner");
    EXPECT_FALSE(write_back_checked(platform::system_disk(), file, {{1, "x"}}).has_value());
    EXPECT_TRUE(fs::is_directory(file / "inner"));
    // The one remaining entry is the folder itself.
    EXPECT_EQ(entries_in(dir), 1u);

    // A path with no file name part names no file.
    EXPECT_FALSE(write_back_checked(platform::system_disk(), dir / "", {{1, "x"}}).has_value());
    EXPECT_EQ(entries_in(dir), 1u);
}

// EXPECT rather than ASSERT is used, so the old working directory is restored even when the write
// check fails.
TEST_F(AlarmFile, PathWithoutFolderIsInTheCurrentFolder) {
    const fs::path old = fs::current_path();
    fs::current_path(dir);
    EXPECT_TRUE(write_back_checked(platform::system_disk(), "plain.json", {{7, "here"}}).has_value());
    fs::current_path(old);
    EXPECT_EQ(load_with_mtime(platform::system_disk(), dir / "plain.json").entries,
              (std::vector<AlarmEntry>{{7, "here"}}));
}

// FreshHome supplies root() and state(). The tests here expect the home folder at root() / "vey".
class AlarmPaths : public test::FreshHome {};

// Asking for the path creates the pulses folder but not the pulse file.
TEST_F(AlarmPaths, PulseFileIsUnderThePulsesFolder) {
    const fs::path home = root() / "vey";
    EXPECT_EQ(pulse_file_path(state(), "agent-7"), home / "pulses" / "agent-7.json");
    EXPECT_TRUE(fs::is_directory(home / "pulses"));
    EXPECT_FALSE(fs::exists(home / "pulses" / "agent-7.json"));
}

// FixedClock pins the time that now_epoch_secs reads. Zero is accepted, while any negative time
// raises Stop with the exact message checked below.
TEST(AlarmClock, WholeSecondsAndAStopBefore1970) {
    test::FixedClock clock(1778423520);
    EXPECT_EQ(now_epoch_secs(), 1778423520);
    clock.set(0);
    EXPECT_EQ(now_epoch_secs(), 0);
    clock.set(-1);
    try {
        (void)now_epoch_secs();
        ADD_FAILURE() << "no stop";
    } catch (const Stop& e) {
        EXPECT_STREQ(e.what(), "System clock before UNIX epoch");
    }
}

// Uses the real clock, so every case sits at least five seconds from now. Past epochs never count,
// the smallest future epoch wins, and the i64 extremes are handled without overflow.
TEST(AlarmSchedule, NextPulseIsTheSoonestFutureEpoch) {
    const i64 now = now_epoch_secs();
    EXPECT_EQ(next_pulse_epoch({}), std::nullopt);
    EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now - 5, "b"}}), std::nullopt);
    EXPECT_EQ(next_pulse_epoch({{now - 10, "a"}, {now + 9999, "b"}, {now + 500, "c"}}), now + 500);
    EXPECT_EQ(next_pulse_epoch({{std::numeric_limits<i64>::min(), "a"}, {std::numeric_limits<i64>::max(), "b"}}),
              std::numeric_limits<i64>::max());
}

// An entry is due when its epoch is at or before now. Both halves keep the input order, so {100,
// "now"} stays after {99, "past"} in due.
TEST(AlarmSchedule, SplitDueCountsTheCurrentSecondAsDue) {
    const std::vector<AlarmEntry> entries = {{99, "past"}, {101, "future"}, {100, "now"}, {-1, "before 1970"}};
    const DueSplit split = split_due(entries, 100);
    EXPECT_EQ(split.due, (std::vector<AlarmEntry>{{99, "past"}, {100, "now"}, {-1, "before 1970"}}));
    EXPECT_EQ(split.pending, (std::vector<AlarmEntry>{{101, "future"}}));
}

// Entries match only when both epoch and message are equal. Each fired entry removes one current
// occurrence, the earliest, so a later duplicate survives. Fired entries with no match are
// ignored.
TEST(AlarmSchedule, RemoveFiredTakesOneOccurrencePerFiredEntry) {
    struct Case {
        std::vector<AlarmEntry> current, fired, want;
    };
    const Case cases[] = {
        {{{1, "a"}, {2, "b"}, {3, "c"}}, {{2, "b"}}, {{1, "a"}, {3, "c"}}},
        // An identical alarm added later survives one firing.
        {{{1, "a"}, {5, "new"}, {1, "a"}}, {{1, "a"}}, {{5, "new"}, {1, "a"}}},
        {{{1, "a"}, {1, "a"}}, {{1, "a"}, {1, "a"}}, {}},
        // Same epoch, other message; same message, other epoch: not the fired one.
        {{{1, "b"}, {2, "a"}}, {{1, "a"}}, {{1, "b"}, {2, "a"}}},
        // Fired entries that are gone already (another listener removed them).
        {{{4, "d"}}, {{1, "a"}}, {{4, "d"}}},
        {{}, {{1, "a"}}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(remove_fired(c.current, c.fired), c.want);
}

TEST(AlarmText, TimedPulseAndTraceRendering) {
    EXPECT_EQ(compose_timed_pulse("2026-03-29T15:30:00+02:00", "2026-03-29T15:30:01+02:00", "stand up\nnow"),
              "TIMED PULSE (target=2026-03-29T15:30:00+02:00; fired=2026-03-29T15:30:01+02:00): stand up\nnow");
    EXPECT_EQ(debug_entries({}), "[]");
    EXPECT_EQ(debug_entries({{5, "a \"b\"\n"}, {-1, "c\\d\t\x01"}}),
              "[(5, \"a \\\"b\\\"\\n\"), (-1, \"c\\\\d\\t\\u{1}\")]");
    EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
}

// TZ is set to a fixed rule so the local rendering is deterministic. An epoch too large to convert
// falls back to "epoch N". The old value is restored afterwards, and TZ is unset again if it was
// unset before.
TEST(AlarmText, DueTimeIsLocalOrARawEpochWhenUnrepresentable) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
    EXPECT_EQ(alarm_time_text(1774791000), "2026-03-29T15:30:00+02:00");
    EXPECT_EQ(alarm_time_text(std::numeric_limits<i64>::max()), "epoch 9223372036854775807");
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace quill
