/*
 * Tests the new-alarm command from its parts to a full run: time specs, message bodies, the check
 * for mangled path words, and the command itself against a scratch state directory. Relative specs
 * are counted from a given now or from a fixed clock. Absolute specs are read in several time
 * zones. A body comes from the words, then a message file, then standard input. StdinReader
 * lambdas stand in for standard input, so each test chooses what is read, or fails if it is read
 * at all. Error texts are compared exactly, so changing a message means changing these
 * expectations.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "support/fixed_clock.h"
#include "support/fresh_home.h"
#include "support/tz.h"
#include "common/roost.h"
#include "platform/env.h"
#include "quill/alarms.h"
#include "quill/new_alarm.h"
#include "support/temp_home.h"

namespace quill::new_alarm {
namespace {

using test::slurp;
using test::spit;
using test::with_tz;

namespace fs = std::filesystem;
using i64 = std::int64_t;

// Starts with the closing quote and colon, so that unrecognized_iso can put it straight after the
// spec and build the whole error for an absolute spec.
constexpr const char* kIsoHelp =
    "': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)";

std::string unrecognized_iso(const std::string& spec) { return "unrecognized time spec '" + spec + kIsoHelp; }

// Standard input stand-ins.
StdinReader stdin_text(std::string text) {
    // The text is captured by value, so the reader stays valid after this function returns and
    // gives the same text on every call.
    return [text] { return std::expected<std::string, std::string>(text); };
}
StdinReader stdin_fails(std::string error) {
    return [error] { return std::expected<std::string, std::string>(std::unexpected(error)); };
}
// Fails the test if consulted.
StdinReader stdin_untouchable() {
    // Still returns a value after recording the failure, so a wrongly read body lets the test go
    // on and report its other checks.
    return [] {
        ADD_FAILURE() << "standard input was read";
        return std::expected<std::string, std::string>(std::string("from stdin"));
    };
}

// ---- Time specs ----

struct SpecCase {
    const char* spec;
    // Set when the spec is expected to parse; the expected instant is then now plus this many
    // seconds.
    std::optional<i64> offset;  // seconds after now, when it parses
    // Read only when offset is empty.
    const char* error;          // the exact error otherwise
};

// Worked examples: "+1h90m" gives 3600 + 5400 = 9000, because minutes are not capped at 59.
// "+-1h+30m" gives -3600 + 1800 = -1800, because each part takes its own sign after the leading
// '+'. The errors for "+1h30" and "+1h30s" quote the text without its '+', while "+xyz" and "+"
// quote the whole spec.
TEST(TimeSpec, RelativeFormsAndErrorsAgainstAFixedNow) {
    const i64 now = 1'774'798'200;
    const SpecCase cases[] = {
        {"+30m", 1800, nullptr},
        {"+1h30m", 5400, nullptr},
        {"+2h", 7200, nullptr},
        {"+90m", 5400, nullptr},
        {"+1h90m", 9000, nullptr},
        {"+0m", 0, nullptr},
        {"+-10m", -600, nullptr},
        {"++5m", 300, nullptr},
        {"+-1h+30m", -1800, nullptr},
        {"+007m", 420, nullptr},
        {"+xyz", std::nullopt, "unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm"},
        {"+", std::nullopt, "unrecognized time spec '+': expected +Nm, +Nh, or +NhMm"},
        {"+1H", std::nullopt, "unrecognized time spec '+1H': expected +Nm, +Nh, or +NhMm"},
        {"+30", std::nullopt, "unrecognized time spec '+30': expected +Nm, +Nh, or +NhMm"},
        {"+1h30", std::nullopt, "unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm"},
        {"+1h30s", std::nullopt, "unrecognized time spec '1h30s': expected +Nm, +Nh, or +NhMm"},
        {"+h", std::nullopt, "invalid hours in 'h'"},
        {"+xh5", std::nullopt, "invalid hours in 'xh5'"},
        {"+ 1h", std::nullopt, "invalid hours in ' 1h'"},
        {"+--1h", std::nullopt, "invalid hours in '--1h'"},
        {"+1hm", std::nullopt, "invalid minutes in '1hm'"},
        {"+m", std::nullopt, "invalid minutes in 'm'"},
        {"+-m", std::nullopt, "invalid minutes in '-m'"},
        {"+1h 30m", std::nullopt, "invalid minutes in '1h 30m'"},
        {"+1,5m", std::nullopt, "invalid minutes in '1,5m'"},
        {"+99999999999999999999m", std::nullopt, "invalid minutes in '99999999999999999999m'"},
        {"30m", std::nullopt, "unrecognized time spec '30m': expected ISO-8601 (2026-03-29T15:30:00) or relative "
                              "(+30m, +2h, +1h30m)"},
        {"bad", std::nullopt, "unrecognized time spec 'bad': expected ISO-8601 (2026-03-29T15:30:00) or relative "
                              "(+30m, +2h, +1h30m)"},
        // Not trimmed: a leading blank makes it an absolute spec.
        {" +30m", std::nullopt, "unrecognized time spec ' +30m': expected ISO-8601 (2026-03-29T15:30:00) or "
                                "relative (+30m, +2h, +1h30m)"},
    };
    for (const auto& c : cases) {
        const auto got = parse_time_spec_at(c.spec, now);
        if (c.offset) {
            // The streamed got.error() is evaluated only when the assertion fails, which is
            // exactly when got holds an error.
            ASSERT_TRUE(got.has_value()) << c.spec << ": " << got.error();
            EXPECT_EQ(*got, now + *c.offset) << c.spec;
        } else {
            // Likewise, *got is evaluated only on failure, which is when got holds a value.
            ASSERT_FALSE(got.has_value()) << c.spec << " gave " << *got;
            EXPECT_EQ(got.error(), c.error) << c.spec;
        }
    }
}

// parse_relative takes the text after the '+' and returns a span of seconds, not an instant. Its
// error still quotes the text with a '+' in front.
TEST(TimeSpec, ParseRelativeGivesSecondsOfTheRestAlone) {
    EXPECT_EQ(parse_relative("1h30m"), 5400);
    EXPECT_EQ(parse_relative("-2h"), -7200);
    EXPECT_EQ(parse_relative("xyz").error(), "unrecognized time spec '+xyz': expected +Nm, +Nh, or +NhMm");
}

// Each spec passes one multiply or add past the int64 limit of 9223372036854775807. For example,
// 2562047788015216 h × 3600 = 9223372036854777600, which is too big. Also, 153722867280912930 m ×
// 60 = 9223372036854775800 fits, but adding the hours part or now does not.
TEST(TimeSpec, ArithmeticOutsideSixtyFourBitsIsAnErrorNotAWrap) {
    const i64 now = 1'774'798'200;
    const char* specs[] = {
        "+9223372036854775807m",                       // minutes x 60
        "+-9223372036854775808m",                      // minutes x 60, negative
        "+2562047788015216h",                          // hours x 3600
        "+-2562047788015216h",                         // hours x 3600, negative
        "+1h9223372036854775807m",                     // minutes x 60 after valid hours
        "+2562047788015215h153722867280912930m",       // the sum
        "+2562047788015215h",                          // now plus the sum
        "+153722867280912930m",                        // now plus the sum
    };
    for (const char* spec : specs) {
        const auto got = parse_time_spec_at(spec, now);
        ASSERT_FALSE(got.has_value()) << spec << " gave " << *got;
        EXPECT_EQ(got.error(), std::string("time spec '") + spec + "' is out of range") << spec;
    }
    // The largest representable steps still work where they fit.
    EXPECT_EQ(parse_relative("2562047788015215h"), i64{2562047788015215} * 3600);
    // Subtracting that span from now stays above the int64 minimum, so the negative form succeeds
    // even though adding now to the positive form overflows.
    EXPECT_EQ(parse_time_spec_at("+-2562047788015215h", now), now - i64{2562047788015215} * 3600);
}

TEST(TimeSpec, RelativeCountsFromTheClock) {
    // parse_time_spec counts from the instant this clock holds while it is in scope, as the
    // expected sums show.
    const test::FixedClock clock(1774798200);
    for (auto [spec, secs] : {std::pair{"+30m", 1800}, {"+1h30m", 5400}, {"+0m", 0}, {"+-10m", -600}})
        EXPECT_EQ(parse_time_spec(spec), 1774798200 + secs) << spec;
}

// An explicit offset is subtracted: 15:30 at +02:00 is 1774798200 - 7200 = 1774791000. A fraction
// is dropped toward the past, so 23:59:59.5 before 1970 still gives -1. A zoned leap second
// 23:59:60 gives the same count as 23:59:59. Lower-case 'z' and 't', and a blank in place of 'T',
// are accepted when a zone is given.
TEST(TimeSpec, AbsoluteWithZoneIsThatInstantInAnyLocalZone) {
    const std::pair<const char*, i64> cases[] = {
        {"2026-03-29T15:30:00Z", 1774798200},
        {"2026-03-29T15:30:00z", 1774798200},
        {"2026-03-29t15:30:00Z", 1774798200},
        {"2026-03-29 15:30:00Z", 1774798200},
        {"2026-03-29T15:30:00+02:00", 1774791000},
        {"2026-03-29T15:30:00-00:00", 1774798200},
        {"2026-01-15T12:00:00-08:00", 1768507200},
        {"2026-03-29T15:30:00.999Z", 1774798200},
        {"1969-12-31T23:59:59Z", -1},
        {"1969-12-31T23:59:59.5Z", -1},
        {"0000-01-01T00:00:00Z", -62167219200},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"2024-02-29T00:00:00Z", 1709164800},
        {"2016-12-31T23:59:60Z", 1483228799},
    };
    // Zones with different offsets give the same results, which shows the local zone plays no part
    // when the spec carries its own.
    for (const char* tz : {"UTC0", "America/Los_Angeles", "Asia/Kolkata"}) {
        with_tz(tz, [&] {
            for (auto [spec, want] : cases) EXPECT_EQ(parse_absolute(spec), want) << spec << " in " << tz;
        });
    }
}

// Every malformed form gives the one unrecognized error, not a range error. Field ranges follow
// the calendar, so the date and time must exist.
TEST(TimeSpec, MalformedAbsoluteTimesAreUnrecognized) {
    const char* specs[] = {
        "2026-02-29T00:00:00Z",       // not a leap year
        "2026-04-31T00:00:00Z",       // April has 30 days
        "2026-13-01T00:00:00Z",       // month
        "2026-00-10T00:00:00Z",       // month
        "2026-01-00T00:00:00Z",       // day
        "2026-01-01T24:00:00Z",       // hour
        "2026-01-01T00:60:00Z",       // minute
        "2026-01-01T00:00:61Z",       // second
        "2026-01-01T00:00:60",        // a leap second has no local form
        "2026-1-01T00:00:00Z",        // short field
        "26-01-01T00:00:00Z",         // short year
        "2026-01-01T00:00:00+2:00",   // short offset
        "2026-01-01T00:00:00+0200",   // offset without colon
        "2026-01-01T00:00:00+24:00",  // offset hour
        "2026-01-01T00:00:00.Z",      // empty fraction
        "2026-01-01T00:00:00Z ",      // trailing blank
        "2026-01-01T00:00:00ZZ",      // trailing text
        "2026-01-01",                 // date only
        "2026-01-01 00:00:00",        // local form takes only "T"
        "2026-01-01T00:00:00.5",      // local form takes no fraction
        "",
    };
    for (const char* spec : specs) {
        const auto got = parse_absolute(spec);
        ASSERT_FALSE(got.has_value()) << spec << " gave " << *got;
        EXPECT_EQ(got.error(), unrecognized_iso(spec)) << spec;
    }
}

// Without a zone, the spec is wall-clock time in TZ.
TEST(TimeSpec, LocalWallClockFollowsTheLocalZone) {
    with_tz("UTC0", [] { EXPECT_EQ(parse_absolute("2026-03-29T15:30:00"), 1774798200); });
    with_tz("America/Los_Angeles", [] {
        EXPECT_EQ(parse_absolute("2026-01-15T12:00:00"), 1768507200);
        // Either side of the spring-forward gap and the fall-back repeat.
        EXPECT_EQ(parse_absolute("2026-03-08T01:59:59"), 1772963999);
        EXPECT_EQ(parse_absolute("2026-03-08T03:00:00"), 1772964000);
        // On 2026-11-01, 00:30 PDT and 02:30 PST are 10800 s apart, though only two hours apart on
        // the wall.
        EXPECT_EQ(parse_absolute("2026-11-01T00:30:00"), 1793518200);
        EXPECT_EQ(parse_absolute("2026-11-01T02:30:00"), 1793529000);
        // Inside the skipped hour and inside the repeated hour.
        for (const char* spec : {"2026-03-08T02:30:00", "2026-03-08T02:00:00", "2026-11-01T01:30:00",
                                 "2026-11-01T01:00:00"}) {
            // The top-level parser is used here, and it reports ambiguity for both the skipped
            // hour and the repeated hour rather than picking one instant.
            const auto got = parse_time_spec(spec);
            ASSERT_FALSE(got.has_value()) << spec << " gave " << *got;
            EXPECT_EQ(got.error(), std::string("ambiguous local datetime '") + spec + "'");
        }
    });
}

// ---- Message bodies ----

class Body : public ::testing::Test {
protected:
    // A new directory for each test, so message files never leak between tests.
    fs::path dir = test::make_temp_dir();
};

// Words are joined with one blank and not trimmed: {"  lead", "", "trail\n"} becomes "  lead" + "
// " + "" + " " + "trail\n" = "  lead  trail\n".
TEST_F(Body, WordsWinUnchangedAndNothingElseIsRead) {
    spit(dir / "m.txt", "from file\n");
    EXPECT_EQ(resolve_body({"hello", "world"}, dir / "m.txt", stdin_untouchable()), "hello world");
    EXPECT_EQ(resolve_body({"  lead", "", "trail\n"}, std::nullopt, stdin_untouchable()), "  lead  trail\n");
    // A missing file is not even looked at when words win.
    EXPECT_EQ(resolve_body({"x"}, dir / "missing", stdin_untouchable()), "x");
}

// Any of these all-blank word lists falls through to the file. When there is no file, it falls
// through to the piped text, and standard input is never read while a file is given.
TEST_F(Body, BlankWordsCountAsNoWords) {
    spit(dir / "m.txt", "from file\n");
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {}, {""}, {" "}, {"", ""}, {"\t", "\n"}, {"\xC2\xA0"}, {"\xE3\x80\x80"}}) {
        EXPECT_EQ(resolve_body(words, dir / "m.txt", stdin_untouchable()), "from file");
        EXPECT_EQ(resolve_body(words, std::nullopt, stdin_text("piped\n")), "piped");
    }
}

// Only trailing \r and \n are removed. Leading blanks, inner line breaks and trailing spaces stay,
// so a file of only spaces is a valid body even though blank words are not.
TEST_F(Body, MessageFileTrailingLineEndsAreDroppedAndNothingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"from file\n", "from file"},
        {"from file\r\n\r\n", "from file"},
        {"  two\nlines \n", "  two\nlines "},
        {"   \n", "   "},
        {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [content, want] : cases) {
        spit(dir / "m.txt", content);
        EXPECT_EQ(resolve_body({}, dir / "m.txt", stdin_untouchable()), want);
    }
}

// A file that is empty after its line ends are dropped is an error. Read errors carry the system's
// message text, and invalid UTF-8 is a read error.
TEST_F(Body, MessageFileFailuresNeverFallBackToStdin) {
    const fs::path empty = dir / "empty.txt";
    spit(empty, "");
    const fs::path ends = dir / "ends.txt";
    spit(ends, "\r\n\n");
    const fs::path bad = dir / "bad.txt";
    spit(bad, "ok \xFF no");
    const fs::path missing = dir / "missing.txt";
    const std::pair<fs::path, std::string> cases[] = {
        {empty, "NEW-ALARM-INVALID: message file " + empty.string() + " is empty"},
        {ends, "NEW-ALARM-INVALID: message file " + ends.string() + " is empty"},
        {missing, "NEW-ALARM-INVALID: cannot read message file " + missing.string() + ": No such file or directory"},
        {dir, "NEW-ALARM-INVALID: cannot read message file " + dir.string() + ": Is a directory"},
        {bad, "NEW-ALARM-INVALID: cannot read message file " + bad.string() + ": file is not valid UTF-8"},
    };
    for (const auto& [path, want] : cases) {
        const auto got = resolve_body({}, path, stdin_untouchable());
        ASSERT_FALSE(got.has_value()) << path;
        EXPECT_EQ(got.error(), want);
    }
}

TEST_F(Body, StandardInputIsTheLastSource) {
    // Standard input loses trailing line ends as a file does, and a blank-only input such as "
    // \t" is kept.
    EXPECT_EQ(resolve_body({}, std::nullopt, stdin_text("piped body\r\n")), "piped body");
    EXPECT_EQ(resolve_body({}, std::nullopt, stdin_text("  \t")), "  \t");
    // Empty input, or input of only line ends, means there is no body at all. A failing reader's
    // message is passed through after a fixed prefix.
    const std::pair<StdinReader, std::string> failures[] = {
        {stdin_text(""),
         "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."},
        {stdin_text("\n\r\n"),
         "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."},
        {stdin_fails("Input/output error"), "NEW-ALARM-INVALID: stdin read failed: Input/output error"},
        {stdin_text("bad \xC3"), "NEW-ALARM-INVALID: stdin read failed: input is not valid UTF-8"},
    };
    for (const auto& [reader, want] : failures) {
        const auto got = resolve_body({}, std::nullopt, reader);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), want);
    }
}

TEST_F(Body, WordsThatAreNotUtf8AreRefused) {
    const auto got = resolve_body({"bad", "\xFF"}, std::nullopt, stdin_untouchable());
    ASSERT_FALSE(got.has_value());
    // Only the prefix is checked, so the wording of the UTF-8 error can change without breaking
    // this test.
    EXPECT_TRUE(got.error().starts_with("NEW-ALARM-INVALID: "));
}

// Drive-letter and slash-rooted paths count as mangled only for the roots and path pieces listed
// as true. A plain drive path, a backslash path, "/cx/y" and "/USR/bin" do not count. Matching is
// case-sensitive except for the "GSD-audit" row, and leading blanks are skipped.
TEST(MsysMangled, Table) {
    const std::pair<const char*, bool> cases[] = {
        {"/usr/local/bin/foo", true},
        {"/mingw64/bin/bar", true},
        {"/mingw32/bin/bar", true},
        {"/c/Users/x", true},
        {"/d/work", true},
        {"  /usr/bin/x", true},
        {"C:/Program Files/Git/gsd-plan-phase 19", true},
        {"D:/Program Files/Git/foo", true},
        {"C:/Users/me/gsd-audit-uat", true},
        {"C:/Users/me/GSD-audit", true},
        {"C:/tmp/vey:live-foo", true},
        {"c:/x/Claude/thing", true},
        {"Check if CI pipeline finished", false},
        {"Review PR #42 before EOD", false},
        {"/gsd-plan-phase 19 --research", false},
        {"//gsd-plan-phase 19", false},
        {"C:/program files/git/foo", false},  // the Git prefix is case-sensitive
        {"C:/Users/me/notes", false},
        {"C:\\Users\\me\\gsd-x", false},
        {"/USR/bin", false},
        {"/cx/y", false},
        {"", false},
    };
    for (auto [text, want] : cases) EXPECT_EQ(is_msys_mangled(text), want) << text;
}

// ---- The command ----

class NewAlarmRun : public ::testing::Test {
protected:
    // The command's state directory, a scratch folder: created only when the
    // command opens it.
    fs::path home_ = test::make_temp_dir() / "vey";
    // Counts calls to the opener passed to run. A test can then show that the state directory was
    // not opened when validation failed.
    int opened_ = 0;
    // Builds a new StateDir at home_ on each call. The directory itself appears only when the
    // command creates it.
    StateDir state() const { return StateDir::at(home_); }
    fs::path pulse_file_path(std::string_view id) const { return state().alarm_file(id); }

    // Runs the command, returning the exit code with what it printed.
    struct Outcome {
        int code;
        std::string out, err;
    };
    // Output is captured for the run only. Each Capture call is paired with its GetCaptured call
    // after run returns, even when run fails.
    Outcome run_cmd(std::string_view id, std::string_view spec, const std::vector<std::string>& words,
                    const StdinReader& in = stdin_untouchable(),
                    const std::optional<fs::path>& file = std::nullopt) {
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // The last argument is the opener, so run decides when the state directory is opened.
        const int code = run(id, spec, file, words, in, [this] {
            ++opened_;
            return state();
        });
        std::string out = ::testing::internal::GetCapturedStdout();
        std::string err = ::testing::internal::GetCapturedStderr();
        return {code, std::move(out), std::move(err)};
    }
};

// The existing entry is kept and the new one appended. The file is rewritten as JSON indented by
// two spaces, with no final newline. Exactly one line confirms the alarm.
TEST_F(NewAlarmRun, AppendsToTheAgentsFileAndConfirmsOnOneLine) {
    const fs::path file = pulse_file_path("agent-1");
    spit(file, R"([{"epoch": 100, "message": "old"}])");
    const auto r = run_cmd("agent-1", "2026-03-29T15:30:00Z", {"check", "the", "build"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("Alarm set for agent-1 at ")) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
    EXPECT_EQ(slurp(file),
              "[\n  {\n    \"epoch\": 100,\n    \"message\": \"old\"\n  },\n"
              "  {\n    \"epoch\": 1774798200,\n    \"message\": \"check the build\"\n  }\n]");
}

// The piped body loses its final newline but keeps the inner one. The epoch is 1774798200 + 1800 =
// 1774800000.
TEST_F(NewAlarmRun, CreatesTheFileWithARelativeTimeAndAStdinBody) {
    const test::FixedClock clock(1774798200);
    const auto r = run_cmd("me", "+30m", {}, stdin_text("line one\nline two\n"));
    ASSERT_EQ(r.code, 0) << r.err;
    const auto loaded = load_with_mtime(platform::system_disk(), pulse_file_path("me"));
    ASSERT_EQ(loaded.entries.size(), 1u);
    EXPECT_EQ(loaded.entries[0].message, "line one\nline two");
    EXPECT_EQ(loaded.entries[0].epoch, 1774798200 + 1800);
}

// Each bad id gives exit code 1, one error line and no stdout. The opener never runs, so home_ is
// never created.
TEST_F(NewAlarmRun, AnInvalidIdTouchesNoFile) {
    const fs::path home = home_;
    for (const char* id : {"../escape", "", "a b", "x/y", "bad\nid"}) {
        const auto r = run_cmd(id, "+5m", {"hello"});
        EXPECT_EQ(r.code, 1) << id;
        EXPECT_TRUE(r.err.starts_with("NEW-ALARM-INVALID: invalid agent id ")) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(home)) << "the state directory was created";
    EXPECT_EQ(opened_, 0) << "the state directory was opened before the id passed";
}

// The body is resolved before the time. An error from the relative parser is printed bare, without
// the NEW-ALARM-INVALID prefix, and no alarm file appears.
TEST_F(NewAlarmRun, BodyIsCheckedBeforeTheTime) {
    // Both are wrong: the body's error is the one reported.
    const auto r = run_cmd("me", "bad", {}, stdin_text(""));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err,
              "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on "
              "stdin.\n");
    const auto t = run_cmd("me", "+1h30", {"fine"});
    EXPECT_EQ(t.code, 1);
    EXPECT_EQ(t.err, "unrecognized time spec '1h30': expected +Nm, +Nh, or +NhMm\n");
    EXPECT_FALSE(fs::exists(pulse_file_path("me")));
}

// The mangling check applies to command-line words only. The same kind of path text read from
// standard input is stored as written.
TEST_F(NewAlarmRun, MangledWordsAreRefusedButTheSameTextFromStdinIsKept) {
    const auto r = run_cmd("me", "+5m", {"C:/Program", "Files/Git/gsd-plan-phase", "19"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("NEW-ALARM-INVALID: ")) << r.err;
    EXPECT_FALSE(fs::exists(pulse_file_path("me")));

    const auto piped = run_cmd("me", "+5m", {}, stdin_text("/usr/local/bin/foo is full\n"));
    EXPECT_EQ(piped.code, 0) << piped.err;
    EXPECT_EQ(load_with_mtime(platform::system_disk(), pulse_file_path("me")).entries.at(0).message,
              "/usr/local/bin/foo is full");
}

// Each of these is refused with exit code 1. The cases are a JSON object, cut-off JSON, text that
// is not JSON, an invalid UTF-8 string, and trailing text after the list. Each file keeps its
// bytes exactly.
TEST_F(NewAlarmRun, AFileThatIsNotAnAlarmListIsLeftAlone) {
    const fs::path file = pulse_file_path("me");
    for (const std::string& content : {std::string("{\"epoch\": 1}"), std::string("[{\"epoch\": 1,"),
                                       std::string("not json"), std::string("[\"\xFF\"]"), std::string("[] x")}) {
        spit(file, content);
        const auto r = run_cmd("me", "+5m", {"hello"});
        EXPECT_EQ(r.code, 1) << content;
        EXPECT_TRUE(r.err.starts_with("NEW-ALARM-FAILED: alarm file ")) << r.err;
        EXPECT_EQ(slurp(file), content);
        EXPECT_EQ(r.out, "");
    }
}

// An empty or blank-only file counts as an empty list, so it is replaced by a list holding only
// the new entry, with epoch 5.
TEST_F(NewAlarmRun, AnEmptyFileHoldsNothingToKeep) {
    const fs::path file = pulse_file_path("me");
    for (const std::string& content : {std::string(""), std::string(" \n")}) {
        spit(file, content);
        const auto r = run_cmd("me", "1970-01-01T00:00:05Z", {"hi"});
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(slurp(file), "[\n  {\n    \"epoch\": 5,\n    \"message\": \"hi\"\n  }\n]");
    }
}

// The alarm path is a directory that is not empty, so reading fails. The command exits 1 and
// leaves the directory and its contents in place.
TEST_F(NewAlarmRun, AnUnreadableFileIsLeftAlone) {
    const fs::path file = pulse_file_path("me");
    fs::create_directory(file);
    fs::create_directory(file / "inner");
    const auto r = run_cmd("me", "+5m", {"hello"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with("NEW-ALARM-FAILED: cannot read alarm file ")) << r.err;
    EXPECT_TRUE(fs::is_directory(file / "inner"));
}

}  // namespace
}  // namespace quill::new_alarm
