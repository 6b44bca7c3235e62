// The hooks' pure parts: input readers, environment-file texts, the settings
// drift check, versions, the echo-commune request, and cleanup's decisions.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "quill/hooks/cleanup.h"
#include "quill/hooks/env_file.h"
#include "quill/hooks/fire_echo.h"
#include "quill/hooks/hook_input.h"
#include "quill/hooks/idle.h"
#include "quill/hooks/settings_sync.h"
#include "quill/hooks/trampoline.h"

namespace quill::hooks {
namespace {

using nlohmann::ordered_json;
using Opt = std::optional<std::string>;

// Both readers parse the same hook input text. Each succeeds or fails on its own keys, and an
// empty or null value gives an absent field rather than a failure.
TEST(HookInput, ReadersKnowOnlyTheirOwnKeys) {
    struct Case {
        std::string text;
        bool session_ok;
        Opt session_id;
        bool source_ok;
        Opt source;
        Opt agent_type;
    };
    const std::vector<Case> cases = {
        {R"({"session_id":"s1","source":"clear"})", true, "s1", true, "clear", {}},
        {R"(  {"session_id":"s1"}  )", true, "s1", true, {}, {}},
        {"", false, {}, false, {}, {}},
        {"not json", false, {}, false, {}, {}},
        {"[]", false, {}, false, {}, {}},
        {R"("text")", false, {}, false, {}, {}},
        {"{} {}", false, {}, false, {}, {}},
        {R"({"session_id":""})", true, {}, true, {}, {}},
        {R"({"session_id":null,"agent_type":null})", true, {}, true, {}, {}},
        // A wrong type or a duplicate fails only the reader that owns the key.
        {R"({"session_id":42,"source":"compact"})", false, {}, true, "compact", {}},
        {R"({"session_id":{"a":1},"source":"clear"})", false, {}, true, "clear", {}},
        {R"({"session_id":"a","session_id":"b","source":"clear"})", false, {}, true, "clear", {}},
        {R"({"session_id":"a","source":"x","source":"clear"})", true, "a", false, {}, {}},
        {R"({"session_id":"a","source":["clear"]})", true, "a", false, {}, {}},
        {R"({"session_id":"a","agent_type":""})", true, "a", true, {}, ""},
        // Other keys are skipped whatever they hold, nested own names included.
        {R"({"x":{"session_id":1,"session_id":2},"y":[1,{"source":3}],"session_id":"s"})", true, "s", true, {}, {}},
        // An escaped surrogate without its partner fails only the reader whose own
        // value holds it; anywhere else (a value, a key, nested) it is skipped too.
        {R"({"prompt":"\ud800","session_id":"s1","source":"clear"})", true, "s1", true, "clear", {}},
        {R"({"p":"x\uDC00y","\ud800":1,"y":[{"\udbff":"\udfff"}],"session_id":"s1"})", true, "s1", true, {}, {}},
        {R"({"p":"\ud800\u0041","q":"\ud800\ud800","session_id":"s1"})", true, "s1", true, {}, {}},
        {R"({"session_id":"a\ud800","source":"clear"})", false, {}, true, "clear", {}},
        {R"({"session_id":"s1","source":"\udfff","p":"\ud800"})", true, "s1", false, {}, {}},
        // A pair is one character; an escaped backslash before "u" is no escape.
        {R"({"session_id":"s1","source":"\ud83d\ude00"})", true, "s1", true, "\xF0\x9F\x98\x80", {}},
        {R"({"session_id":"\\ud800","source":"\"\ud800"})", true, "\\ud800", false, {}, {}},
    };
    // Fields are checked only when the reader succeeded, since a failed reader has none.
    for (const auto& c : cases) {
        const auto session = parse_session_input(c.text);
        EXPECT_EQ(session.has_value(), c.session_ok) << c.text;
        if (session) {
            EXPECT_EQ(session->session_id, c.session_id) << c.text;
        }
        const auto source = parse_source_input(c.text);
        EXPECT_EQ(source.has_value(), c.source_ok) << c.text;
        if (source) {
            EXPECT_EQ(source->source, c.source) << c.text;
            EXPECT_EQ(source->agent_type, c.agent_type) << c.text;
        }
    }
}

TEST(HookInput, HugeAndDeepInputsDoNotThrow) {
    // 200000 nested brackets under another key must be skipped without recursion trouble, and the
    // following session_id must still be read.
    const std::string deep = R"({"x":)" + std::string(200000, '[') + std::string(200000, ']') + R"(,"session_id":"s"})";
    EXPECT_EQ(parse_session_input(deep)->session_id, "s");
    // A 10 MiB string value in another key is skipped the same way.
    const std::string big = R"({"pad":")" + std::string(10u << 20, 'a') + R"(","session_id":"s"})";
    EXPECT_EQ(parse_session_input(big)->session_id, "s");
    // A raw byte that is not valid UTF-8 inside the reader's own value fails that reader.
    EXPECT_FALSE(parse_session_input(std::string("{\"session_id\":\"\xff\"}")));
}

TEST(EnvFile, ExportScreenAndQuillValue) {
    // Each bad value holds a double quote, backslash, dollar, backtick or a control character
    // (newline, CR, tab, ESC, DEL). Any of these could end or expand a double-quoted export line
    // or garble a terminal.
    for (const std::string bad : {"a\"b", "a\\b", "a$b", "a`b", "a\nb", "a\rb", "a\tb", "a\x1b[2Jb", "a\x7f"})
        EXPECT_FALSE(is_safe_export_value(bad)) << bad;
    EXPECT_FALSE(is_safe_export_value(std::string("a\0b", 3)));
    EXPECT_TRUE(is_safe_export_value("/home/u/.claude/plugins/cache/tessel/vey/1.10.6/quill"));
    // Non-ASCII letters such as é are allowed in an exported path.
    EXPECT_TRUE(is_safe_export_value("/home/\u00e9l\u00e8ve/quill"));
    // A session id is exported only while it is a plausible one.
    EXPECT_TRUE(is_exportable_session_id("7d444840-9dc0-11d1-b245-5ffdce74fad2"));
    // kMaxSessionIdExport characters is accepted and one more is refused, so the limit is
    // inclusive.
    EXPECT_TRUE(is_exportable_session_id(std::string(kMaxSessionIdExport, 'a')));
    EXPECT_FALSE(is_exportable_session_id(std::string(kMaxSessionIdExport + 1, 'a')));
    EXPECT_FALSE(is_exportable_session_id(std::string(1u << 20, 'a')));
    EXPECT_FALSE(is_exportable_session_id(std::string("a\0b", 3)));

    // The last complete QUILL line wins, and an unclosed line is skipped so an earlier value
    // stands. QUILL_SESSION_ID and LIVE lines are not taken for QUILL. An empty value is kept as
    // "", CRLF endings are accepted, and only lines starting at column 0 count.
    const std::vector<std::pair<std::string, Opt>> cases = {
        {"export QUILL=\"/a/quill\"\nexport QUILL=\"/b/quill\"\n", "/b/quill"},
        {"export QUILL_SESSION_ID=\"x\"\nexport LIVE=\"/a live\"\n", {}},
        {"export QUILL=\"/a/quill\"\nexport QUILL=\"/b/unclosed\n", "/a/quill"},
        {"export QUILL=\"\"", ""},
        {"export QUILL=\"/a\"\r\n", "/a"},
        {" export QUILL=\"/a\"\n", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_quill_from_env_file(text), want) << text;
}

TEST(EnvFile, RewritePointsEveryQuillAndLiveLineAtTheNewExecutable) {
    // CRLF endings come out as LF. QUILL becomes the new path, LIVE becomes that path plus "
    // live", and QUILL_SESSION_ID is kept.
    EXPECT_EQ(rewrite_quill_exports("export QUILL=\"/old\"\r\nexport QUILL_SESSION_ID=\"id\"\r\nexport LIVE=\"/old live\"\r\n",
                                    "/new/quill"),
              "export QUILL=\"/new/quill\"\nexport QUILL_SESSION_ID=\"id\"\nexport LIVE=\"/new/quill live\"\n");
    // Every QUILL line is rewritten, duplicates included; other lines stay as they are, and a
    // final newline is added.
    EXPECT_EQ(rewrite_quill_exports("export QUILL=\"/a\"\nexport QUILL=\"/b\"\nexport OTHER=1", "/n"),
              "export QUILL=\"/n\"\nexport QUILL=\"/n\"\nexport OTHER=1\n");
    // Empty input still comes back as one newline.
    EXPECT_EQ(rewrite_quill_exports("", "/n"), "\n");
}

// No update is returned when env already holds both values or when the top level is not an object.
// Otherwise the result keeps every key in its order: env is appended if missing, replaced in place
// if it is not an object, and only wrong entries inside it change.
TEST(SettingsSync, DriftCheckKeepsEveryOtherKeyInPlace) {
    struct Case {
        std::string current;
        Opt want;  // compact dump of the result, nothing for "no write"
    };
    const std::vector<Case> cases = {
        {R"({"env":{"QUILL":"X","LIVE":"X live"}})", {}},
        {R"({"permissions":{"a":1},"env":{"QUILL":"old","LIVE":"old live"}})",
         R"({"permissions":{"a":1},"env":{"QUILL":"X","LIVE":"X live"}})"},
        {R"({"permissions":{}})", R"({"permissions":{},"env":{"QUILL":"X","LIVE":"X live"}})"},
        {R"({"env":"str","z":1})", R"({"env":{"QUILL":"X","LIVE":"X live"},"z":1})"},
        {R"({"env":{"QUILL":"X"}})", R"({"env":{"QUILL":"X","LIVE":"X live"}})"},
        {R"({"env":{"LIVE":"X live","A":"1","QUILL":"old"},"b":2})",
         R"({"env":{"LIVE":"X live","A":"1","QUILL":"X"},"b":2})"},
        {R"({"env":{"QUILL":1,"LIVE":"X live"}})", R"({"env":{"QUILL":"X","LIVE":"X live"}})"},
        {R"([1,2])", {}},
        {R"("text")", {}},
    };
    for (const auto& c : cases) {
        const auto current = ordered_json::parse(c.current);
        const auto before = current.dump();
        const auto got = compute_settings_update(current, "X", "X live");
        EXPECT_EQ(got ? Opt(got->dump()) : Opt(), c.want) << c.current;
        // The input JSON must not be changed: the update is computed as a new value.
        EXPECT_EQ(current.dump(), before);
    }
}

// Exactly three dot-separated decimal parts, each up to 4294967295, the largest 32-bit unsigned
// value. One leading '+' and leading zeros are allowed; '-', a second '+', white space and empty
// parts are refused.
TEST(Trampoline, ParseVersion) {
    const std::vector<std::pair<std::string, std::optional<Version>>> cases = {
        {"1.10.6", Version{1, 10, 6}},   {"+1.02.003", Version{1, 2, 3}}, {"4294967295.0.0", Version{4294967295u, 0, 0}},
        {"4294967296.0.0", {}},         {"1.10", {}},                     {"1.10.6.1", {}},
        {"1.10.x", {}},                 {"1..6", {}},                     {"1.10.6.", {}},
        {"++1.2.3", {}},                {"-1.2.3", {}},                   {"", {}},
        {" 1.2.3", {}},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(parse_version(text), want) << text;
}

TEST(Trampoline, ChoosesTheNewestUsableSibling) {
    const Version running{1, 10, 5};
    using S = SiblingFolder;
    // 1.10.5 equals the running version and 1.11.0 is orphaned, so index 1 (1.10.6) is chosen. A
    // sibling without its executable, or whose name does not parse as three parts, is never
    // chosen.
    EXPECT_EQ(choose_sibling(running, {{"1.10.5", false, true}, {"1.10.6", false, true}, {"1.11.0", true, true}}), 1u);
    EXPECT_EQ(choose_sibling(running, {{"1.10.7", false, false}}), std::nullopt);
    EXPECT_EQ(choose_sibling(running, {{"1.10", false, true}, {"1.10.6.1", false, true}, {"x", false, true}}),
              std::nullopt);
    // Comparison is numeric per part: 1.10.0 beats 1.9.9 whichever comes first in the list.
    EXPECT_EQ(choose_sibling(Version{1, 8, 0}, {{"1.9.9", false, true}, {"1.10.0", false, true}}), 1u);
    EXPECT_EQ(choose_sibling(Version{1, 8, 0}, {{"1.10.0", false, true}, {"1.9.9", false, true}}), 0u);
    // Equal versions: the first listed stays chosen.
    EXPECT_EQ(choose_sibling(Version{1, 0, 0}, {S{"1.2.3", false, true}, S{"1.02.3", false, true}}), 0u);
    // Only siblings strictly newer than the running version qualify; an equal or older one gives
    // nothing.
    EXPECT_EQ(choose_sibling(running, {{"1.10.5", false, true}, {"1.9.0", false, true}}), std::nullopt);
}

// A folder another user could have written is never moved to, and is reported
// only when it would otherwise have been a candidate.
TEST(Trampoline, ForeignSiblingsAreSkipped) {
    const Version running{1, 10, 5};
    using S = SiblingFolder;
    const std::vector<S> siblings = {
        S{"99.0.0", false, true, true},   // planted: newest, but foreign
        S{"1.10.6", false, true, false},  // this user's own
        S{"98.0.0", true, true, true},    // foreign but orphaned: no candidate anyway
        S{"97.0.0", false, false, true},  // foreign without the executable
        S{"1.0.0", false, true, true},    // foreign and older
        S{"96.0.0", false, true, true},
    };
    // The user's own 1.10.6 is chosen. Only 99.0.0 and 96.0.0 are reported as skipped, since they
    // alone would otherwise have been candidates. The orphaned one, the one without an executable
    // and the older one are not.
    EXPECT_EQ(choose_sibling(running, siblings), 1u);
    EXPECT_EQ(skipped_foreign_siblings(running, siblings), (std::vector<std::size_t>{0, 5}));
    // When the only candidate is foreign, nothing is chosen at all.
    EXPECT_EQ(choose_sibling(running, {S{"99.0.0", false, true, true}}), std::nullopt);
    EXPECT_TRUE(skipped_foreign_siblings(running, {S{"1.10.6", false, true, false}}).empty());
}

TEST(FireEchoCommune, UuidShape) {
    // The shape is 8-4-4-4-12 hex digits in either case, mixed case included. Wrong group lengths,
    // misplaced dashes, non-hex letters and path text are refused.
    for (const char* good : {"12345678-1234-1234-1234-123456789012", "ABCDEF12-3456-7890-ABCD-EF0123456789",
                             "00000000-0000-0000-0000-000000000000", "abcdef12-3456-7890-aBcD-ef0123456789"})
        EXPECT_TRUE(is_claude_uuid_shape(good)) << good;
    for (const char* bad : {"12345678-1234-1234-1234-12345678901", "12345678-1234-1234-1234-1234567890123", "",
                            "123456781234-1234-1234-123456789012-", "12345678X1234-1234-1234-123456789012",
                            "ZZZZZZZZ-1234-1234-1234-123456789012", "12345678-1234-1234-1234-12345678901G",
                            "path/trav-1234-1234-1234-123456789012", "../etc/passwd", "not-a-uuid", "prior-uuid"})
        EXPECT_FALSE(is_claude_uuid_shape(bad)) << bad;
}

TEST(FireEchoCommune, Body) {
    EXPECT_EQ(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "clear"),
              "FIRE_ECHO_COMMUNE_NOW prior_session=12345678-1234-1234-1234-123456789012 forward_to_self=true "
              "source=clear");
    EXPECT_TRUE(build_fire_echo_commune_body("12345678-1234-1234-1234-123456789012", "compact")->ends_with(
        " forward_to_self=true source=compact"));
    // The body is built only when the prior session id has the uuid shape; otherwise there is no
    // body.
    EXPECT_EQ(build_fire_echo_commune_body("prior-uuid", "clear"), std::nullopt);
}

// At /clear the host ends the old session and starts the next one in the same
// process: only that reason keeps the session's perches; anything the hook cannot
// read still ends the session as before.
TEST(Cleanup, OnlyAClearEndKeepsTheSession) {
    // Only an object whose single reason is exactly the lowercase string "clear" keeps the
    // session, whatever other keys hold. Changed case, a leading space, null, an array, a
    // duplicate reason, a missing reason or unreadable input all tear down.
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"session_id":"s","reason":"clear"})", false},
        {R"({"reason":"clear","hook_event_name":"SessionEnd","cwd":[1]})", false},
        {R"({"session_id":"s","reason":"logout"})", true},
        {R"({"session_id":"s","reason":"prompt_input_exit"})", true},
        {R"({"session_id":"s","reason":"other"})", true},
        {R"({"session_id":"s","reason":"Clear"})", true},
        {R"({"session_id":"s","reason":" clear"})", true},
        {R"({"session_id":"s"})", true},
        {R"({"session_id":"s","reason":null})", true},
        {R"({"reason":"clear","reason":"logout"})", true},
        {R"({"reason":["clear"]})", true},
        {"", true},
        {"not json", true},
    };
    for (const auto& [input, tears_down] : cases) EXPECT_EQ(session_end_tears_down(input), tears_down) << input;
}

// The idle session's Self perch is its live one, wherever the listing puts it.
TEST(IdleHook, PicksTheSessionsLivePerch) {
    // Builds a self perch whose id is both its folder id and its recorded quill id.
    const auto perch = [](std::string id, PerchState state, std::string session, std::optional<std::uint32_t> parent) {
        return hook_output::SelfPerch{id, InfoJson::make(id, "listen", 1, session, state, parent, std::nullopt)};
    };
    const std::vector<hook_output::SelfPerch> perches = {
        perch("helper", PerchState::Listener, "S1", 100u),
        perch("alice", PerchState::Live, "S1", 100u),
        perch("bob", PerchState::Live, "S2", 200u),
        perch("carol", PerchState::Listener, "S3", 300u),
        perch("dave", PerchState::Listener, "", 400u),
        perch("erin", PerchState::Live, "", 400u),
    };
    struct Case {
        std::string session;
        std::optional<std::uint32_t> parent;
        std::optional<std::string> want;
    };
    // A perch that records the session wins over the parent match, so S2 with parent 100 gives
    // bob. Only when no perch records the session does the Live perch under the given parent
    // decide. With neither a matching record nor a matching parent the answer is nothing.
    const std::vector<Case> cases = {
        {"S1", 100u, "alice"},
        {"S1", std::nullopt, "alice"},
        {"S2", 100u, "bob"},
        // The session's perches are all listeners: nothing, not another session's live perch.
        {"S3", 200u, std::nullopt},
        // No perch records the session: its Claude process decides.
        {"S9", 400u, "erin"},
        {"", 400u, "erin"},
        {"S9", 300u, std::nullopt},
        {"S9", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(pick_live_perch(perches, c.session, c.parent), c.want) << c.session;
}

TEST(Cleanup, PlanPerRecordKind) {
    // The pid passed as the running process's own; a record naming it is not killed.
    const std::uint32_t own = 4242;
    auto record = [](PerchState state, PidValue pid) {
        InfoJson r;
        r.quill_id = "a";
        r.state = state;
        r.pid = std::move(pid);
        r.session_id = "s";
        return r;
    };
    struct Case {
        std::optional<InfoJson> record;
        bool pending;
        FolderAction folder;
        std::optional<std::uint32_t> kill;
        bool report;
    };
    // Psyche perches are left alone and not reported. Working perches are removed and Listeners
    // soft-stopped, and both have their pid killed. Live, Capsule, Spine and Touch records get no
    // kill, nor does any pid that is a string, 0, 1, the process's own, or above INT_MAX. Without
    // a record the folder is removed, or soft-stopped while something is pending.
    const std::vector<Case> cases = {
        {record(PerchState::Psyche, 777u), false, FolderAction::Leave, {}, false},
        {record(PerchState::Working, 777u), false, FolderAction::Remove, 777u, true},
        {record(PerchState::Listener, 777u), false, FolderAction::SoftStop, 777u, true},
        {record(PerchState::Live, std::string("BUSY")), false, FolderAction::SoftStop, {}, true},
        {record(PerchState::Capsule, 0u), false, FolderAction::SoftStop, {}, true},
        {record(PerchState::Spine, 1u), false, FolderAction::SoftStop, {}, true},
        {record(PerchState::Touch, own), false, FolderAction::SoftStop, {}, true},
        {record(PerchState::Listener, 4294967295u), false, FolderAction::SoftStop, {}, true},
        {record(PerchState::Listener, static_cast<std::uint32_t>(INT_MAX) + 1u), false, FolderAction::SoftStop, {},
         true},
        {std::nullopt, false, FolderAction::Remove, {}, true},
        {std::nullopt, true, FolderAction::SoftStop, {}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto plan = plan_cleanup(cases[i].record, cases[i].pending, own);
        EXPECT_EQ(plan.folder, cases[i].folder) << i;
        EXPECT_EQ(plan.kill, cases[i].kill) << i;
        EXPECT_EQ(plan.report, cases[i].report) << i;
    }
    // The pattern is the compact JSON fragment "session_id":"<id>", with no space after the colon.
    EXPECT_EQ(session_match_pattern("sess-A"), "\"session_id\":\"sess-A\"");
}

}  // namespace
}  // namespace quill::hooks
