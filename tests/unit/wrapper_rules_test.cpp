// The pure decisions of the psyche wrapper and the live commands' file work.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/alarm_file.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "common/time.h"
#include "live/start.h"
#include "live/wrapper/cadence.h"
#include "live/wrapper/file_drop_arm.h"
#include "live/wrapper/fire_arm.h"
#include "live/wrapper/host_failure.h"
#include "live/wrapper/loop_rules.h"
#include "live/wrapper/markers.h"
#include "live/wrapper/passive_context.h"
#include "support/fresh_home.h"
#include "support/temp_home.h"

namespace quill::wrapper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Table-driven tests of the psyche wrapper's pure decisions: marker parsing, the
// FIRE_ECHO_COMMUNE_NOW control arm, file_drop parsing, pulse and signoff detection, clock
// conversions, verdicts on a host run and fire cadence. The later tests cover the live commands'
// file work: passive context, log relocation and forking. Those run against a WrapperFiles fixture
// from test::FreshHome, whose root() and state() give the paths, and test::spit and test::slurp
// write and read the files. Every link test plants a symlink at a target name, then checks the
// file behind it is unchanged. This first case shows that a marker's kind must be upper case and
// its closing tag must name the same kind. A marker left open yields nothing but does not hide a
// later closed one.
TEST(WrapperMarkers, ParsesTypedMultiLineMarkersInOrderAndIgnoresUnclosedOnes) {
    EXPECT_EQ(parse_markers("pre [[REPLY]]\nline 1\nline 2\n[[/REPLY]] mid [[NOTIFY]] n [[/NOTIFY]]"),
              (std::vector<Marker>{{"REPLY", "line 1\nline 2"}, {"NOTIFY", "n"}}));
    EXPECT_EQ(parse_markers("[[OTHER_KIND]]x[[/OTHER_KIND]]"), (std::vector<Marker>{{"OTHER_KIND", "x"}}));
    EXPECT_TRUE(parse_markers("[[REPLY]] never closed").empty());
    EXPECT_EQ(parse_markers("[[REPLY]] open [[NOTIFY]]b[[/NOTIFY]]"), (std::vector<Marker>{{"NOTIFY", "b"}}));
    EXPECT_TRUE(parse_markers("[[reply]]lower[[/reply]] [[REPLY]]x[[/NOTIFY]]").empty());
    EXPECT_TRUE(parse_markers("no markers at all").empty());
}

// Stray brackets and an unclosed marker never cost a later, well-formed one.
TEST(WrapperMarkers, StrayBracketsAndUnclosedMarkersKeepTheMarkersAfterThem) {
    using M = std::vector<Marker>;
    // A stray run of brackets before a real opener is dropped, and the opener still counts. An
    // open marker is abandoned when another opener appears, and a later close of its kind does not
    // revive it. A close tag of a different kind inside a body stays as body text.
    const std::pair<const char*, M> cases[] = {
        {"[[[REPLY]] pong [[/REPLY]]", M{{"REPLY", "pong"}}},
        {"[[[[REPLY]]pong[[/REPLY]]", M{{"REPLY", "pong"}}},
        {"[[ [[REPLY]]pong[[/REPLY]]", M{{"REPLY", "pong"}}},
        {"[[x[[REPLY]]pong[[/REPLY]]", M{{"REPLY", "pong"}}},
        {"[[REPLY]] lost [[NOTIFY]] n [[/NOTIFY]] [[REPLY]] r [[/REPLY]]", M{{"NOTIFY", "n"}, {"REPLY", "r"}}},
        {"[[REPLY]] lost [[NOTIFY]] n [[/NOTIFY]] [[/REPLY]]", M{{"NOTIFY", "n"}}},
        {"[[REPLY]] lost [[REPLY]] r [[/REPLY]]", M{{"REPLY", "r"}}},
        {"[[REPLY]] a [[/NOTIFY]] b [[/REPLY]]", M{{"REPLY", "a [[/NOTIFY]] b"}}},
        {"[[REPLY]]a[[/REPLY]][[", M{{"REPLY", "a"}}},
    };
    // The case text is streamed so that a failure names which input broke.
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_markers(text), want) << text;
}

TEST(WrapperFireArm, ParsesTheWireTextAndRefusesMalformedOnes) {
    // A well-formed UUID with groups of 8-4-4-4-12 hex digits; one digit short in the last group
    // is refused below.
    const std::string uuid = "12345678-1234-1234-1234-123456789012";
    struct Case {
        std::string text;
        std::optional<FireRequest> want;
    };
    // Accepted forms show that the keyword matches in either case and may sit inside an EVENT
    // wrapper. Extra spaces between fields and unknown trailing fields are tolerated. Refusals
    // show that forward_to_self is required and must be lower-case true or false, and that source
    // must be clear or compact.
    const std::vector<Case> cases{
        {"FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " forward_to_self=true source=clear", FireRequest{uuid, true, "clear"}},
        {"<EVENT type=\"msg\" from=\"a\">FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid +
             "  forward_to_self=false source=compact</EVENT>",
         FireRequest{uuid, false, "compact"}},
        {"fire_echo_commune_now prior_session=ABCDEF12-3456-789A-BCDE-F12345678901 forward_to_self=true source=clear x=y word",
         FireRequest{"ABCDEF12-3456-789A-BCDE-F12345678901", true, "clear"}},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear", std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-12345678901 forward_to_self=true source=clear", std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " forward_to_self=yes source=clear", std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " forward_to_self=TRUE source=clear", std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " source=clear", std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " <forward_to_self=true source=clear", std::nullopt},
        {"FIRE_ECHO_COMMUNE_NOW prior_session=" + uuid + " forward_to_self=true source=neither_clear_nor_compact", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_fire_echo_commune_now(c.text), c.want) << c.text;
}

// Test double that records each forced dispatch and each log line instead of acting, and reports
// "alice" as its owner.
struct RecordingFire : FireDispatcher {
    std::vector<std::string> lines;
    std::vector<FireRequest> fired;
    std::string owner = "alice";
    void dispatch_force(const std::string& u, bool f, const std::string& s) override { fired.push_back({u, f, s}); }
    void log_line(const std::string& m) override { lines.push_back(m); }
    const std::string& owner_id() const override { return owner; }
};

TEST(WrapperFireArm, ClassifierNeedsTheExactPrefixAndLogsLengthsOnly) {
    RecordingFire d;
    // Two spaces after the keyword, or the keyword in the middle of prose, are not taken as the
    // control message, and nothing is logged for them.
    EXPECT_FALSE(handle_fire_echo_commune_arm(d, "FIRE_ECHO_COMMUNE_NOW  prior_session=x"));
    EXPECT_FALSE(handle_fire_echo_commune_arm(d, "talking about FIRE_ECHO_COMMUNE_NOW in prose"));
    EXPECT_TRUE(d.lines.empty());
    const std::string bad = "FIRE_ECHO_COMMUNE_NOW prior_session=not-a-uuid forward_to_self=true source=clear";
    // Pins the length so the body_len=80 expected in the log matches this text; the log carries
    // only the length, never the payload.
    ASSERT_EQ(bad.size(), 80u);
    // A recognised but unparseable control message returns false, so the caller handles it as an
    // ordinary MSG, and nothing is dispatched.
    EXPECT_FALSE(handle_fire_echo_commune_arm(d, bad));
    EXPECT_EQ(d.lines, (std::vector<std::string>{
                           "[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message",
                           "[FIRE-EC] payload parse failed (body_len=80); falling through to MSG dispatch"}));
    EXPECT_TRUE(d.fired.empty());
}

TEST(WrapperFileDrop, ParserValidatesKindPathAndFolder) {
    // Wraps the given attributes in an empty file_drop EVENT element.
    const auto ev = [](const std::string& attrs) { return "<EVENT type=\"file_drop\" " + attrs + "></EVENT>"; };
    using P = std::pair<std::string, std::string>;
    EXPECT_EQ(parse_file_drop_event(ev("kind=\"commune\" path=\"/p/.claude/a-commune.md\" from=\"a\"")),
              (P{"commune", "/p/.claude/a-commune.md"}));
    // The element name may be lower case, the attributes may come in any order, and no from
    // attribute is needed.
    EXPECT_EQ(parse_file_drop_event("<event type=\"file_drop\" path=\"/p/.claude/a-signoff.md\" kind=\"signoff\"></event>"),
              (P{"signoff", "/p/.claude/a-signoff.md"}));
    // Entities in the path are decoded before it is checked, so &amp; becomes &.
    EXPECT_EQ(parse_file_drop_event(ev("kind=\"commune\" path=\"/R&amp;D/.claude/a-commune.md\"")),
              (P{"commune", "/R&D/.claude/a-commune.md"}));
    // Each of these is refused. The cases are: a path outside a .claude folder, an unknown or
    // capitalised kind, a file name whose kind differs from the attribute, a .claude folder not
    // directly above the file, a .. segment, a Windows path, empty values, and an upper-case
    // attribute name.
    for (const std::string attrs : {"kind=\"commune\" path=\"/etc/passwd\"", "kind=\"rogue\" path=\"/p/.claude/a-rogue.md\"",
                                    "kind=\"Commune\" path=\"/p/.claude/a-Commune.md\"",
                                    "kind=\"commune\" path=\"/p/.claude/a-signoff.md\"",
                                    "kind=\"commune\" path=\"/p/a-commune.md\"",
                                    "kind=\"commune\" path=\"/p/.claude/../x/a-commune.md\"",
                                    "kind=\"commune\" path=\"C:\\p\\.claude\\a-commune.md\"", "kind=\"\" path=\"\"",
                                    "KIND=\"commune\" path=\"/p/.claude/a-commune.md\""})
        EXPECT_FALSE(parse_file_drop_event(ev(attrs))) << attrs;
    // The body is escaped for <, >, & and ", and each \n becomes <br>, while a \r is kept as it
    // is.
    EXPECT_EQ(compose_commune_payload("ts", "if (x < 3 && y > \"q\")\r\nz"),
              "<EVENT type=\"commune\" timestamp=\"ts\">if (x &lt; 3 &amp;&amp; y &gt; &quot;q&quot;)\r<br>z</EVENT>");
    // An empty commune still yields a complete, empty EVENT element.
    EXPECT_EQ(compose_commune_payload("ts", ""), "<EVENT type=\"commune\" timestamp=\"ts\"></EVENT>");
}

TEST(WrapperLoopRules, PulseSignoffAndEpochConversions) {
    // Leading blank lines and spaces are skipped, but PULSE_TRIGGER must be the first text after
    // them.
    EXPECT_TRUE(is_pulse("   \n  PULSE_TRIGGER (2026-05-13T07:42:25Z)\n"));
    EXPECT_FALSE(is_pulse("hello PULSE_TRIGGER (x)"));
    EXPECT_FALSE(is_real_signoff("<EVENT type=\"msg\" from=\"\">hello world</EVENT>"));
    // The signoff test ignores case in both the element name and the type attribute.
    EXPECT_TRUE(is_real_signoff("<event TYPE=\"init_signoff\" timestamp=\"t\">x</event>"));

    // The monotonic anchor stands at 1000 hours, and the wall-clock anchor is the epoch below,
    // both taken as the same present moment.
    const auto mono = std::chrono::steady_clock::time_point(std::chrono::hours(1000));
    const std::int64_t epoch = 1'800'000'000;
    // An epoch in the future clamps to the present instant rather than landing after it.
    EXPECT_EQ(epoch_to_instant(9'999'999'999, mono, epoch), mono);
    EXPECT_EQ(epoch_to_instant(epoch, mono, epoch), mono);
    // One second before the epoch anchor maps to one second before the monotonic anchor.
    EXPECT_EQ(epoch_to_instant(epoch - 1, mono, epoch), mono - 1s);
    // Epoch 0 lies about 1.8e9 s back, beyond the 3.6e6 s the monotonic clock has run, so it
    // clamps to the present.
    EXPECT_EQ(epoch_to_instant(0, mono, epoch), mono) << "older than the monotonic clock: now";
    // INT64_MIN must clamp the same way without overflowing the subtraction.
    EXPECT_EQ(epoch_to_instant(INT64_MIN, mono, epoch), mono);
    EXPECT_EQ(instant_to_epoch(mono - 90s, mono, epoch), epoch - 90);
    // Converting 90 s back to an epoch and forward again returns the same instant.
    EXPECT_EQ(epoch_to_instant(instant_to_epoch(mono - 90s, mono, epoch), mono, epoch), mono - 90s);
    // The owner, then "psyche", then the three numbers, with the last one zero-padded to two
    // digits (5 gives 05).
    EXPECT_EQ(session_name_for("alice", 3, 14, 5), "alice-psyche-3-14-05");
}

// Only whole lines of a poll's output are messages: what follows its last line
// feed is a piece of a line that the poll was stopped while printing.
TEST(WrapperLoopRules, WhatFollowsThePollsLastLineFeedIsAPieceOfALine) {
    const std::string line = "<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n";
    const std::string piece = "<EVENT type=\"msg\" from=\"bob\">hel";
    // Only \n ends a line, so a trailing \r counts as a one-character piece, while \r\n ends
    // cleanly. Output with no line feed at all, such as 70000 x's, is entirely a piece.
    const std::pair<std::string, std::size_t> cases[] = {
        {"", 0},
        {line, 0},
        {"PULSE_TRIGGER (2026-05-13T07:42:25Z)\r\n", 0},
        {line + line, 0},
        {piece, piece.size()},
        {line + piece, piece.size()},
        {line + "\r", 1},
        {std::string(70000, 'x'), 70000},
        {" ", 1},
    };
    for (const auto& [output, want] : cases) EXPECT_EQ(unfinished_line_size(output), want) << output.size();
}

// The final commune is the text after "FINAL COMMUNE:<br>" of an init_signoff
// event, as sent; anything else, and a blank commune, has none to keep.
TEST(WrapperLoopRules, TheFinalCommuneComesOnlyFromASignoffEventThatCarriesOne) {
    const std::string head = "<EVENT type=\"init_signoff\" timestamp=\"t\">Signoff initiated by Self";
    // The commune runs from the first "FINAL COMMUNE:<br>" to the closing tag, and markup and
    // repeats inside it are kept as sent. Surrounding whitespace and a lower-case element name are
    // allowed. Each of the following yields nothing: a blank commune, the old plain-text form, a
    // msg event, or an event without a closing tag.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {head + "<br><br>FINAL COMMUNE:<br>a\n<b> & FINAL COMMUNE:<br>b</EVENT>", "a\n<b> & FINAL COMMUNE:<br>b"},
        {"  <event TYPE=\"init_signoff\" timestamp=\"t\">x<br><br>FINAL COMMUNE:<br>kept</EVENT>\n", "kept"},
        {head + "</EVENT>", std::nullopt},
        {head + "<br><br>FINAL COMMUNE:<br> \n</EVENT>", std::nullopt},
        {"INIT_SIGNOFF (t): FINAL COMMUNE:<br>old form", std::nullopt},
        {"<EVENT type=\"msg\" from=\"bob\">FINAL COMMUNE:<br>prose</EVENT>", std::nullopt},
        {head + "<br><br>FINAL COMMUNE:<br>unclosed", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(final_commune_of(text), want) << text;
}

// A run the wrapper ended because it was asked to end is no failure of the session,
// whatever its exit code (one may exit 0 as it is asked): only a marker in its
// output says the session answered. What an inner poll printed is a message to
// hand back unless it is blank or a pulse.
TEST(WrapperLoopRules, ARunEndedOnRequestAnsweredOnlyWithAMarkerAndOnlyMessagesGoBack) {
    // Builds an outcome whose last flag is set, the mark of a run the wrapper ended on request;
    // only the exit code and output vary.
    const auto ended = [](std::int32_t code, std::string out) {
        return ChildOutcome(ChildResult{code, std::move(out), "", false, true});
    };
    const std::pair<ChildOutcome, HostRunEnd> runs[] = {
        {ended(143, ""), HostRunEnd::Ended},
        {ended(137, "partial text"), HostRunEnd::Ended},
        {ended(0, ""), HostRunEnd::Ended},
        {ended(0, "ok"), HostRunEnd::Ended},
        {ended(143, "[[REPLY]]done[[/REPLY]]"), HostRunEnd::Answered},
        {ended(0, "[[NOTIFY]]done[[/NOTIFY]]"), HostRunEnd::Answered},
        {ChildOutcome(ChildResult{0, "ok", "", false, false}), HostRunEnd::Answered},
    };
    for (const auto& [run, want] : runs) {
        const HostVerdict verdict = judge_host_run(run);
        // The outcome is dereferenced to reach the exit code and output for the failure message.
        EXPECT_EQ(verdict.end, want) << run->exit_code << " " << run->out;
        if (want == HostRunEnd::Ended) {
            EXPECT_EQ(verdict.why, "ended as the wrapper was asked to end");
        }
    }

    // Only blank output and a pulse are withheld; anything else counts as a message, even a bare
    // control keyword.
    const std::pair<std::string, bool> printed[] = {
        {"", false},
        {" \n", false},
        {"PULSE_TRIGGER (2026-05-13T07:42:25Z)\n", false},
        {"<EVENT type=\"msg\" from=\"bob\">hello</EVENT>\n", true},
        {"<EVENT type=\"init_signoff\" timestamp=\"t\">x</EVENT>\n", true},
        {"FIRE_ECHO_COMMUNE_NOW\n", true},
    };
    for (const auto& [output, want] : printed) EXPECT_EQ(holds_message(output), want) << output;
}

TEST(WrapperCadence, DecisionOverrideAndArguments) {
    EXPECT_EQ(ECHO_COMMUNE_WINDOW, 900s);
    // Without a sentinel the decision is to skip, whatever the age and window.
    EXPECT_EQ(decide_fire(false, 10s, 0s).kind, FireDecision::Kind::SkipNoSentinel);
    // A sentinel whose age is unknown leads to a fire.
    EXPECT_EQ(decide_fire(true, std::nullopt, 900s).kind, FireDecision::Kind::Fire);
    // An age equal to the window already fires; only a strictly younger sentinel is fresh.
    EXPECT_EQ(decide_fire(true, 900s, 900s).kind, FireDecision::Kind::Fire);
    EXPECT_EQ(decide_fire(true, 3s, 0s).kind, FireDecision::Kind::Fire);
    // At 840 s of a 900 s window the skip carries the remaining 60 s.
    EXPECT_EQ(decide_fire(true, 840s, 900s), (FireDecision{FireDecision::Kind::SkipSentinelFresh, 60s}));
    // The override is floored at 60 s: remainders from 0 to 60 give 60, while 61 and 500 pass
    // through unchanged.
    for (auto [rem, want] : std::vector<std::pair<int, std::uint64_t>>{{0, 60}, {30, 60}, {59, 60}, {60, 60}, {61, 61}, {500, 500}})
        EXPECT_EQ(pulse_override_for(std::chrono::seconds(rem), 1200), want) << rem;
    // The override is capped by the period, so a 3 s period wins over a 500 s remainder.
    EXPECT_EQ(pulse_override_for(500s, 3), 3u) << "never longer than a short period";
}

class WrapperFiles : public test::FreshHome {};

TEST_F(WrapperFiles, SentinelWrittenNowIsFreshAndAMissingOneSkips) {
    const fs::path s = root() / ".more-done";
    // A sentinel that does not exist on disk means the decision is to skip.
    EXPECT_EQ(fire_decision(platform::system_disk(), s, 900s).kind, FireDecision::Kind::SkipNoSentinel);
    test::spit(s, "");
    const auto d = fire_decision(platform::system_disk(), s, 900s);
    // Where the file system records no creation time the sentinel counts as old.
    if (sentinel_age(s)) {
        // A sentinel written just now must be under a minute old.
        EXPECT_LT(*sentinel_age(s), 60s) << "fresh, against the 900 s it is weighed by";
        EXPECT_EQ(d.kind, FireDecision::Kind::SkipSentinelFresh);
    } else {
        EXPECT_EQ(d.kind, FireDecision::Kind::Fire);
    }
    // A zero window fires even on a sentinel written moments ago.
    EXPECT_EQ(fire_decision(platform::system_disk(), s, 0s).kind, FireDecision::Kind::Fire);
}

TEST_F(WrapperFiles, PassiveContextListsOnlyFutureAlarms) {
    const fs::path file = root() / "alice.json";
    // The file's text as its holders read it, then the block.
    const auto pulses = [&](std::string_view json, std::int64_t now) -> std::string {
        const auto entries = parse_alarm_list(json);
        return entries ? compose_outstanding_pulses(*entries, now, file) : "";
    };
    // When no entry is in the future, the whole block is omitted, not just left empty.
    EXPECT_EQ(pulses("[{\"epoch\": 10, \"message\": \"old\"}]", 1000), "");
    EXPECT_EQ(pulses("not json", 1000), "");
    EXPECT_EQ(pulses(
                  R"([{"epoch": 900, "message": "expired"}, {"epoch": 1000, "message": "now"},
                      {"epoch": 1100, "message": "a \"q\"\nb\u0001"}, {"epoch": "1200", "message": "str"},
                      {"epoch": 1300, "message": 5}, 7, {"epoch": 1400, "message": "b"}])",
                  1000),
              "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch 1100: \"a \\\"q\\\"\\nb\\u{1}\"\n  epoch 1400: \"b\"\n"
              "File path: " + file.string() + "\n[/PASSIVE_CONTEXT]\n");
    // A holder with no alarm file gets no block.
    EXPECT_EQ(compose_passive_context(state(), "nobody"), "");
}

// The psyche is told about the alarms the file holds, read the way the alarm's
// own holders read it; a link planted at the file's name tells it nothing.
TEST(WrapperPassiveContext, ReadsTheAlarmFileOfTheGivenStateDirectory) {
    // A directory of its own, outside the fixture, which is removed at the end.
    const fs::path scratch = test::make_temp_dir("quill-passive-");
    const StateDir state = StateDir::at(scratch / "vey");
    // One hour ahead, so the alarm is still outstanding when composed.
    const std::int64_t later = now_epoch_secs() + 3600;
    EXPECT_EQ(compose_passive_context(state, "bob"), "") << "no alarm file";

    // Epoch 1 is written alongside the later alarm and must not be listed.
    ASSERT_TRUE(
        write_back_checked(platform::system_disk(), state.alarm_file("bob"), {{later, "wake up"}, {1, "long gone"}})
            .has_value());
    EXPECT_EQ(compose_passive_context(state, "bob"),
              fmt::format("\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n  epoch {}: \"wake up\"\nFile path: {}\n"
                          "[/PASSIVE_CONTEXT]\n",
                          later, state.alarm_file("bob").string()));

    // Eve's alarm file is a symlink to Bob's, which must yield nothing rather than Bob's alarms.
    fs::create_symlink(state.alarm_file("bob"), state.alarm_file("eve"));
    EXPECT_EQ(compose_passive_context(state, "eve"), "") << "read through a link";
    fs::remove_all(scratch);
}

TEST_F(WrapperFiles, RelocateLogMovesOnlyANonEmptyLog) {
    const fs::path src = root() / "a" / "x.log", dest = root() / "dest";
    // A source that does not exist moves nothing, and the destination directory is not created.
    live::relocate_log_file(platform::system_disk(), src, dest, "agent.log");
    EXPECT_FALSE(fs::exists(dest));
    test::spit(src, "");
    // An empty source also moves nothing.
    live::relocate_log_file(platform::system_disk(), src, dest, "agent.log");
    EXPECT_FALSE(fs::exists(dest));
    test::spit(src, "log content\nline two\n");
    test::spit(dest / "agent.log", "old");
    // A non-empty source overwrites the existing agent.log, and the source file is kept but
    // truncated to zero.
    live::relocate_log_file(platform::system_disk(), src, dest, "agent.log");
    EXPECT_EQ(test::slurp(dest / "agent.log"), "log content\nline two\n");
    EXPECT_TRUE(fs::exists(src));
    EXPECT_EQ(fs::file_size(src), 0u);
}

// A link at either end is refused: nothing is copied from, written to or emptied
// at the file it points to, and the log itself stays where it was.
TEST_F(WrapperFiles, RelocateLogFollowsNoLink) {
    const fs::path src = root() / "x.log", dest = root() / "dest", outside = root() / "outside.txt";
    test::spit(outside, "someone else's\n");
    test::spit(src, "log\n");
    fs::create_directories(dest);
    // The destination name is a link to an outside file.
    fs::create_symlink(outside, dest / "agent.log");
    live::relocate_log_file(platform::system_disk(), src, dest, "agent.log");
    EXPECT_EQ(test::slurp(outside), "someone else's\n");
    // The refused move also leaves the source log unemptied.
    EXPECT_EQ(test::slurp(src), "log\n");

    const fs::path linked = root() / "linked.log";
    fs::create_symlink(outside, linked);
    // Here the source itself is a link, so nothing is read through it and no destination file
    // appears.
    live::relocate_log_file(platform::system_disk(), linked, dest, "other.log");
    EXPECT_EQ(test::slurp(outside), "someone else's\n");
    EXPECT_FALSE(fs::exists(dest / "other.log"));
}

// A fork writes the new agent's files without following a link planted at their
// names, and copies nothing from a context that is a link.
TEST_F(WrapperFiles, ForkFollowsNoLink) {
    const fs::path dir = state().psyches(), outside = root() / "outside.txt";
    test::spit(outside, "someone else's\n");
    test::spit(dir / "src1.md", "ctx\n");
    test::spit(dir / "src1-memformat.xml", "<m/>");
    // A link at the new context's name makes the fork fail with COPY_FAILED.
    fs::create_symlink(outside, dir / "new1.md");
    // A link at new2's memformat name only blocks that copy; the context is still written.
    fs::create_symlink(outside, dir / "new2-memformat.xml");
    const auto refusal = [](const std::string& src, const std::string& id) {
        const auto r = live::fork_files_only(test::scratch_opener(), src, id);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_TRUE(refusal("src1", "new1").starts_with("COPY_FAILED:"));
    EXPECT_EQ(refusal("src1", "new2"), "ok");  // the memformat copy fails, not the fork
    EXPECT_EQ(test::slurp(dir / "new2.md"), "ctx\n");
    EXPECT_EQ(test::slurp(outside), "someone else's\n");
    fs::create_symlink(outside, dir / "linked.md");
    // A source context that is itself a link is refused, and no new context is left behind.
    EXPECT_TRUE(refusal("linked", "new3").starts_with("COPY_FAILED:"));
    EXPECT_FALSE(fs::exists(dir / "new3.md"));
}

TEST_F(WrapperFiles, ForkChecksInOrderAndCopiesContextAndMemformat) {
    const fs::path dir = state().psyches();
    test::spit(dir / "src1.md", "ctx body\n");
    test::spit(dir / "src1-memformat.xml", "<memformat>x</memformat>");
    test::spit(dir / "only.md", "c");
    const auto err = [](const std::string& a, const std::string& b) {
        auto r = live::fork_files_only(test::scratch_opener(), a, b);
        return r ? std::string("ok") : r.error();
    };
    // The checks run in order: source id, new id, sameness, context existence, then collision.
    // Here both ids are invalid, yet the source error is the one reported.
    EXPECT_TRUE(err("../etc/passwd", "../x").starts_with("INVALID_SRC:../etc/passwd (invalid agent_id"));
    EXPECT_TRUE(err("src1", "../escape").starts_with("INVALID_NEW_ID:"));
    EXPECT_TRUE(err("src1", "src1").starts_with("INVALID_FORK:"));
    EXPECT_EQ(err("ghost", "n"), "NO_CONTEXT:ghost (no ghost.md in psyches/tracked/ \u2014 nothing to fork)");
    // An existing perch with info.json marks the id as taken.
    test::spit(state().perch("taken") / "info.json", "{}");
    EXPECT_TRUE(err("src1", "taken").starts_with("COLLISION:taken"));
    EXPECT_EQ(err("src1", "new1"), "ok");
    EXPECT_EQ(test::slurp(dir / "new1.md"), "ctx body\n");
    EXPECT_TRUE(fs::exists(dir / "new1-memformat.xml"));
    // A source without a memformat still forks, and none is created for the copy.
    EXPECT_EQ(err("only", "new2"), "ok");
    EXPECT_FALSE(fs::exists(dir / "new2-memformat.xml"));
    // An explicit period of zero is refused, whatever the second argument.
    EXPECT_FALSE(live::choose_period(0u));
    EXPECT_FALSE(live::choose_period(0u, 300u));
    // With no explicit period, the second argument is used when it is nonzero. Otherwise the
    // period is 1200, and an explicit period takes precedence over both.
    EXPECT_EQ(live::choose_period(std::nullopt), 1200u);
    EXPECT_EQ(live::choose_period(std::nullopt, 300u), 300u);
    EXPECT_EQ(live::choose_period(60u, 300u), 60u);
    EXPECT_EQ(live::choose_period(std::nullopt, 0u), 1200u);
}

}  // namespace
}  // namespace quill::wrapper
