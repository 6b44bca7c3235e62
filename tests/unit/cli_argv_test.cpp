// Contract tests for the argument lists the program builds for its own
// processes: each list has the documented shape and parses back into the
// command its maker means, also for ids that begin with '-'.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/argv.h"
#include "cli/cli.h"
#include "live/spine/spine.h"
#include "support/command_text.h"

namespace quill::cli {
namespace {

using Words = std::vector<std::string>;

// Puts a program path in front, as the process would see it, and parses the line. On a parse error
// or a missing command it records a failure and returns a Whoami that no caller expects, so the
// comparison fails instead of crashing.
Commands parse_back(const Words& args) {
    Words argv{"/usr/local/bin/quill"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto got = parse_cli_from(argv);
    if (!got) {
        ADD_FAILURE() << got.error().output;
        return Whoami{};
    }
    if (!got->command) {
        ADD_FAILURE() << "no command";
        return Whoami{};
    }
    return *got->command;
}

// The plain form puts the id and "listen" first, then the options. An id that begins with '-' goes
// after "--", with "listen" after it, so the parser does not read the id as an option.
TEST(CliArgv, InnerPoll) {
    EXPECT_EQ(build_inner_poll_argv("alpha-psyche", 1200),
              (Words{"poll", "alpha-psyche", "listen", "--psyche", "--pulse-interval", "1200", "--once"}));
    EXPECT_EQ(build_inner_poll_argv("-a-psyche", 5),
              (Words{"poll", "--psyche", "--pulse-interval", "5", "--once", "--", "-a-psyche", "listen"}));
    for (const std::string id : {"alpha-psyche", "-a-psyche", "--psyche", "-"}) {
        // Zero and the largest uint64 show that the period survives conversion to text and back.
        // The parsed Poll always carries the default timeout of 500.
        for (std::uint64_t period : {std::uint64_t{0}, std::uint64_t{1200}, std::uint64_t{18446744073709551615ull}}) {
            Poll want{.id = id, .mode = "listen", .psyche = true, .timeout = 500, .pulse_interval = period,
                      .once = true};
            EXPECT_EQ(parse_back(build_inner_poll_argv(id, period)), Commands{want}) << id;
        }
    }
}

// Flags come first, --force before --forward-to-self, followed by session, self and psyche. An
// orphan fire is a forced run that does not forward to self.
TEST(CliArgv, EchoCommuneRuns) {
    EXPECT_EQ(build_inner_argv("u", "s", "s-psyche", false, false), (Words{"_echo-commune", "u", "s", "s-psyche"}));
    EXPECT_EQ(build_inner_argv("u", "s", "s-psyche", true, false),
              (Words{"_echo-commune", "--force", "u", "s", "s-psyche"}));
    EXPECT_EQ(build_inner_argv("u", "s", "s-psyche", false, true),
              (Words{"_echo-commune", "--forward-to-self", "u", "s", "s-psyche"}));
    EXPECT_EQ(build_inner_argv("u", "s", "s-psyche", true, true),
              (Words{"_echo-commune", "--force", "--forward-to-self", "u", "s", "s-psyche"}));
    EXPECT_EQ(build_orphan_fire_args("test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self", "test-self-psyche"),
              (Words{"_echo-commune", "--force", "test-uuid-1234-aaaa-bbbb-cccccccccccc", "test-self",
                     "test-self-psyche"}));
    // One positional begins with '-', so "--" goes before all three.
    EXPECT_EQ(build_inner_argv("u", "-s", "-s-psyche", true, false),
              (Words{"_echo-commune", "--force", "--", "u", "-s", "-s-psyche"}));

    const std::pair<std::string, std::string> ids[] = {{"self", "self-psyche"}, {"-a", "-a-psyche"},
                                                        {"--force", "--force-psyche"}};
    // Ids such as "--force" look exactly like a flag. The round trip must still place them as
    // positionals.
    for (const auto& [self, psyche] : ids) {
        for (const std::string uuid : {"0b9d6f6e-1c2d-4c1e-9a51-6b1f2b1e8c11", "-uuid"}) {
            for (bool force : {false, true}) {
                for (bool fwd : {false, true}) {
                    EchoCommune want{.force = force, .forward_to_self = fwd, .session_uuid = uuid, .self_id = self,
                                     .psyche_id = psyche};
                    EXPECT_EQ(parse_back(build_inner_argv(uuid, self, psyche, force, fwd)), Commands{want})
                        << self << " " << uuid << " " << force << fwd;
                }
            }
            // forward_to_self stays at its default, so the orphan form never forwards.
            EchoCommune orphan{.force = true, .session_uuid = uuid, .self_id = self, .psyche_id = psyche};
            EXPECT_EQ(parse_back(build_orphan_fire_args(uuid, self, psyche)), Commands{orphan}) << self;
        }
    }
}

// Only a self id that begins with '-' adds "--". The cases include a dash-led session name and an
// empty one. The round trips use the largest period and generation and also zeros.
TEST(CliArgv, PsycheWrapper) {
    EXPECT_EQ(build_psyche_wrapper_argv("alpha", 1200, 3, "alpha-live"),
              (Words{"_psyche-wrapper", "alpha", "1200", "3", "alpha-live"}));
    EXPECT_EQ(build_psyche_wrapper_argv("-a", 1200, 3, "s"), (Words{"_psyche-wrapper", "--", "-a", "1200", "3", "s"}));
    const std::pair<std::string, std::string> cases[] = {{"alpha", "alpha-live"}, {"-a", "s"}, {"a", "-s"}, {"a", ""}};
    for (const auto& [self, session] : cases) {
        PsycheWrapper want{.self_id = self, .period = 18446744073709551615ull, .gen = 4294967295u,
                           .session_name = session};
        EXPECT_EQ(parse_back(build_psyche_wrapper_argv(self, want.period, want.gen, session)), Commands{want}) << self;
        want.period = 0;
        want.gen = 0;
        EXPECT_EQ(parse_back(build_psyche_wrapper_argv(self, 0, 0, session)), Commands{want}) << self;
    }
}

TEST(CliArgv, SpineAndTouch) {
    EXPECT_EQ(build_spine_wrapper_argv("sp", "tc"), (Words{"_spine-wrapper", "sp", "tc"}));
    EXPECT_EQ(build_touch_wrapper_argv("sp", "tc"), (Words{"_touch-wrapper", "sp", "tc"}));
    // The touch id begins with '-', so "--" goes before both ids, not only the touch id.
    EXPECT_EQ(build_touch_wrapper_argv("sp", "-tc"), (Words{"_touch-wrapper", "--", "sp", "-tc"}));
    for (const std::string spine : {"sp", "-sp"}) {
        for (const std::string touch : {"tc", "-tc"}) {
            EXPECT_EQ(parse_back(build_spine_wrapper_argv(spine, touch)),
                      (Commands{SpineWrapper{.spine_id = spine, .touch_id = touch}}));
            EXPECT_EQ(parse_back(build_touch_wrapper_argv(spine, touch)),
                      (Commands{TouchWrapper{.spine_id = spine, .touch_id = touch}}));
        }
    }
}

TEST(CliArgv, SpineRevive) {
    // The period appears only when given. A dash-led id goes after "--".
    EXPECT_EQ(spine::revive_args("a", 60), (Words{"live", "revive", "a", "--period", "60"}));
    EXPECT_EQ(spine::revive_args("-a", std::nullopt), (Words{"live", "revive", "--", "-a"}));
    for (const std::string id : {"a", "-a"}) {
        for (const std::optional<std::uint64_t> period : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{60}}) {
            EXPECT_EQ(parse_back(spine::revive_args(id, period)),
                      (Commands{Live{.command = live::Revive{.id = id, .period = period}}}))
                << id;
        }
    }
}

// When both flags are set, psyche wins and only --psyche is written. With neither flag set, the
// bare listen form is written.
TEST(CliArgv, RewrittenPoll) {
    EXPECT_EQ(rewrite_poll_argv("x", true, false), (Words{"poll", "x", "listen", "--live"}));
    EXPECT_EQ(rewrite_poll_argv("x", false, true), (Words{"poll", "x", "listen", "--psyche"}));
    EXPECT_EQ(rewrite_poll_argv("x", true, true), (Words{"poll", "x", "listen", "--psyche"}));
    EXPECT_EQ(rewrite_poll_argv("x", false, false), (Words{"poll", "x", "listen"}));
    EXPECT_EQ(rewrite_poll_argv("-x", true, false), (Words{"poll", "--live", "--", "-x", "listen"}));
    for (const std::string id : {"x", "-x", "--once"}) {
        for (bool live : {false, true}) {
            for (bool psyche : {false, true}) {
                // Every other option is at its default: no --once, --setup, --timeout,
                // --session-id or --pulse-interval is carried over.
                Poll want{.id = id, .mode = "listen", .live = live && !psyche, .psyche = psyche, .timeout = 500};
                EXPECT_EQ(parse_back(rewrite_poll_argv(id, live, psyche)), Commands{want}) << id << live << psyche;
            }
        }
    }
}

// A handed-over poll keeps every option: a one-shot poll that lost --once would
// never end.
TEST(CliArgv, HandoffPollKeepsEveryOption) {
    // The cases cover setup, a zero timeout, a dash-led id and a dash-led session id. The parsed
    // result must equal the input in every field.
    const Poll cases[] = {
        Poll{.id = "x", .mode = "listen", .timeout = 500},
        Poll{.id = "x", .mode = "listen", .live = true, .timeout = 60000, .pulse_interval = 30, .once = true},
        Poll{.id = "-x", .mode = "other", .setup = true, .psyche = true, .timeout = 0, .session_id = "s-1",
             .pulse_interval = 5, .once = true},
        Poll{.id = "x", .mode = "listen", .timeout = 20, .session_id = "-dash"},
    };
    for (const auto& want : cases) EXPECT_EQ(parse_back(handoff_poll_argv(want)), Commands{want}) << want.id;
}

// The perch of a running poll, whatever form its command line takes.
TEST(CliArgv, PollPerchOfARunningCommandLine) {
    // The id is found past options that take values, such as --timeout 500, and past "--". Other
    // commands, a poll without an id and empty lines give nothing.
    const std::pair<Words, std::optional<std::string>> cases[] = {
        {{"quill", "poll", "bob"}, "bob"},
        {{"/x/quill", "poll", "bob", "listen", "--live"}, "bob"},
        {{"quill", "poll", "--live", "--timeout", "500", "bob", "listen"}, "bob"},
        {{"quill", "poll", "--psyche", "--timeout", "5", "--", "-b", "listen"}, "-b"},
        {{"quill", "send", "bob"}, std::nullopt},
        {{"quill", "_psyche-wrapper", "bob", "3", "0", "n"}, std::nullopt},
        {{"quill", "poll"}, std::nullopt},
        {{"quill"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [words, want] : cases) EXPECT_EQ(poll_perch_of(words), want) << words.size();
    // The handoff form must also be recognised, so a handed-over poll still shows its perch.
    const Poll handed{.id = "bob", .mode = "listen", .live = true, .timeout = 500};
    auto argv = handoff_poll_argv(handed);
    argv.insert(argv.begin(), "quill");
    EXPECT_EQ(poll_perch_of(argv), "bob");
}

// The perch a running process of this program serves: a poll's, a Spine's or a
// Touch's; no other command serves one.
TEST(CliArgv, ServedPerchOfARunningCommandLine) {
    // A Spine serves its first id and a Touch its second. The psyche wrapper and live stop serve
    // none.
    const std::pair<Words, std::optional<std::string>> cases[] = {
        {{"quill", "poll", "--live", "--timeout", "500", "bob", "listen"}, "bob"},
        {{"quill", "_spine-wrapper", "sp", "sp-touch"}, "sp"},
        {{"quill", "_touch-wrapper", "sp", "sp-touch"}, "sp-touch"},
        {{"quill", "_psyche-wrapper", "bob", "3", "0", "n"}, std::nullopt},
        {{"quill", "live", "stop", "bob"}, std::nullopt},
        {{"quill"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [words, want] : cases) EXPECT_EQ(served_perch_of(words), want) << words.size();
    // A dash-led spine id written after "--" must still be read as the id.
    auto spine = build_spine_wrapper_argv("-s", "-s-touch");
    spine.insert(spine.begin(), "quill");
    EXPECT_EQ(served_perch_of(spine), "-s");
}

// The psyche wrapper a running command line runs, read as the program reads it:
// an id that begins with '-' comes after "--" and moves every later word along,
// so reading by position would take "--" for the id and the id for the period.
TEST(CliArgv, PsycheWrapperOfARunningCommandLine) {
    const auto running = [](const std::string& program, Words args) {
        args.insert(args.begin(), program);
        return args;
    };
    // The cases include "--" itself as the self id, a period that is not a number and a line cut
    // short. The last two give nothing rather than a partial wrapper.
    const std::pair<Words, std::optional<PsycheWrapper>> cases[] = {
        {running("/x/quill", build_psyche_wrapper_argv("bob", 3, 1, "bob-psyche-1-10-00")),
         PsycheWrapper{.self_id = "bob", .period = 3, .gen = 1, .session_name = "bob-psyche-1-10-00"}},
        {running("quill", build_psyche_wrapper_argv("-x", 1200, 0, "-x-psyche-0-09-30")),
         PsycheWrapper{.self_id = "-x", .period = 1200, .gen = 0, .session_name = "-x-psyche-0-09-30"}},
        {running("quill", build_psyche_wrapper_argv("--", 5, 2, "s")),
         PsycheWrapper{.self_id = "--", .period = 5, .gen = 2, .session_name = "s"}},
        {{"quill", "poll", "bob-psyche", "listen", "--psyche"}, std::nullopt},
        {{"quill", "_spine-wrapper", "bob", "bob-touch"}, std::nullopt},
        {{"quill", "_psyche-wrapper", "bob", "not-a-number", "0", "n"}, std::nullopt},
        {{"quill", "_psyche-wrapper"}, std::nullopt},
        {{"quill"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& [words, want] : cases) {
        const auto got = psyche_wrapper_of(words);
        EXPECT_EQ(got.has_value(), want.has_value()) << words.size();
        if (got && want) {
            // Wrapping both sides in Commands uses that type's equality and printing for the
            // comparison.
            EXPECT_EQ(Commands{*got}, Commands{*want});
        }
    }
}

// The processes a live agent's wrapper runs below itself, in every form the
// program builds them, and nothing else: not another agent's, not Self's own poll,
// not the wrapper, nor any other command of the program.
TEST(CliArgv, WhatRunsForALiveAgent) {
    const auto running = [](Words args) {
        args.insert(args.begin(), "/x/quill");
        return args;
    };
    const std::string uuid = "0b9d6f6e-1c2d-4c1e-9a51-6b1f2b1e8c11";
    // The checks run for both an ordinary id and a dash-led one, since the latter moves the words
    // behind "--".
    for (const std::string self : {"alice", "-x"}) {
        SCOPED_TRACE(self);
        const std::string psyche = self + "-psyche";
        // Runs for the agent only if the line is a poll on self's psyche perch or an echo-commune
        // naming both self and its psyche. The bob cases show that both ids must match. Self's own
        // live poll, the psyche wrapper and a Spine on the psyche do not count.
        const std::pair<Words, bool> cases[] = {
            {running(build_inner_poll_argv(psyche, 1200)), true},
            {running(rewrite_poll_argv(psyche, false, true)), true},
            {running(handoff_poll_argv(Poll{.id = psyche, .mode = "listen", .psyche = true, .timeout = 500,
                                            .pulse_interval = 5, .once = true})),
             true},
            {running(build_inner_argv(uuid, self, psyche, false, false)), true},
            {running(build_inner_argv(uuid, self, psyche, true, true)), true},
            {running(build_orphan_fire_args(uuid, self, psyche)), true},
            {running(rewrite_poll_argv(self, true, false)), false},
            {running(build_inner_poll_argv("bob-psyche", 1200)), false},
            {running(build_inner_argv(uuid, "bob", "bob-psyche", true, false)), false},
            {running(build_inner_argv(uuid, self, "bob-psyche", true, false)), false},
            {running(build_inner_argv(uuid, "bob", psyche, true, false)), false},
            {running(build_psyche_wrapper_argv(self, 3, 0, "n")), false},
            {running(build_spine_wrapper_argv(psyche, psyche + "-touch")), false},
            {running({"send", psyche, self}), false},
            {{"/usr/bin/sleep", "60"}, false},
            {{}, false},
        };
        for (const auto& [words, want] : cases) {
            std::string line;
            for (const auto& w : words) line += w + " ";
            // The joined words are printed on failure, so the case that broke can be seen.
            EXPECT_EQ(runs_for_agent(words, self), want) << line;
        }
    }
}

// The commands the session hooks teach agents must parse as written.
TEST(CliArgv, TaughtCommandLinesParse) {
    // Each taught command line must parse with its defaults, such as a timeout of 500. Text after
    // "--" becomes message words even where a word looks like an option.
    const std::pair<Words, Commands> cases[] = {
        {{"poll", "me", "listen", "--live"}, Poll{.id = "me", .mode = "listen", .live = true, .timeout = 500}},
        {{"poll", "me", "listen", "--live", "--once"},
         Poll{.id = "me", .mode = "listen", .live = true, .timeout = 500, .once = true}},
        {{"live", "revive", "me"}, Live{.command = live::Revive{.id = "me"}}},
        {{"send", "them", "me"}, Send{.target = "them", .from = "me"}},
        {{"deliver", "them", "me"}, Send{.target = "them", .from = "me"}},
        {{"list"}, List{}},
        {{"new-alarm", "me", "+10m", "--", "stand", "up"},
         NewAlarm{.self_id = "me", .time_spec = "+10m", .message = {"stand", "up"}}},
        {{"live", "context-save", "me", "did", "things"},
         Live{.command = live::ContextSave{.self_id = "me", .summary = {"did", "things"}}}},
        {{"live", "commune", "me", "the", "body"},
         Live{.command = live::Commune{.self_id = "me", .message = {"the", "body"}}}},
        {{"live", "pick-spec"}, Live{.command = live::PickSpec{}}},
    };
    for (const auto& [words, want] : cases) EXPECT_EQ(parse_back(words), want);
}

}  // namespace
}  // namespace quill::cli
