// Argument vectors to parsed command values, and to failure kinds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/parser.h"
#include "support/command_text.h"

namespace quill::cli {
namespace {

// 2^64 - 1, the largest std::uint64_t.
constexpr std::uint64_t U64_MAX = 18446744073709551615ull;

// Puts the program name first, as argv would, so cases list only the words after it.
std::expected<Cli, CliError> parse(std::vector<std::string> words) {
    words.insert(words.begin(), "quill");
    return parse_cli_from(words);
}

// Quotes each word so that spaces and empty words show in failure output: {" t ", ""} prints as '
// t ' ''.
std::string joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words) s += (s.empty() ? "" : " ") + ("'" + w + "'");
    return s;
}

// What poll fills when only an id is given: mode listen and timeout 500. Every other flag stays
// false and every optional stays absent.
Poll poll_defaults(std::string id) { return Poll{.id = std::move(id), .mode = "listen", .timeout = 500}; }

struct Case {
    std::vector<std::string> words;
    Commands expected;
};

// ASSERT_TRUE ends the test at the first case that fails to parse and prints the parser's output.
// EXPECT_EQ lets later cases still run after a value mismatch.
void expect_parses(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        auto got = parse(c.words);
        ASSERT_TRUE(got) << joined(c.words) << " -> " << got.error().output;
        EXPECT_EQ(*got, Cli{c.expected}) << joined(c.words);
    }
}

TEST(CliParse, TopLevelCommands) {
    // One value reached by three word orders, with flags before, after or between the positionals,
    // to show that order does not matter.
    Poll inner = poll_defaults("p");
    inner.psyche = true;
    inner.pulse_interval = 60;
    inner.once = true;
    // Every poll field set to a non-default value, reached below in two quite different orders.
    Poll full{.id = "x", .mode = "stream", .setup = true, .live = true, .psyche = true, .timeout = 7,
              .session_id = "sid", .pulse_interval = 9, .once = true};

    // Positionals fill in order, and options may come anywhere before a bare --. --name=value
    // means the same as --name value, and a word after -- is positional even when it would read as
    // an option. The aliases deliver and ask parse to Send and Ring. Optional positionals that are
    // not given stay absent.
    expect_parses({
        {{"setup", "a"}, cli::Setup{.id = "a", .mode = "listen"}},
        {{"setup", "a", "capsule"}, cli::Setup{.id = "a", .mode = "capsule"}},
        {{"poll", "x"}, poll_defaults("x")},
        {{"poll", "p", "listen", "--psyche", "--pulse-interval", "60", "--once"}, inner},
        {{"poll", "--once", "p", "listen", "--psyche", "--pulse-interval", "60"}, inner},
        {{"poll", "--psyche", "--pulse-interval=60", "--once", "--", "p"}, inner},
        {{"poll", "x", "stream", "--setup", "--live", "--psyche", "--timeout", "7", "--session-id", "sid",
          "--pulse-interval", "9", "--once"},
         full},
        {{"poll", "--timeout=7", "--session-id=sid", "x", "--once", "stream", "--pulse-interval", "9", "--live",
          "--setup", "--psyche"},
         full},
        {{"send", "t"}, Send{.target = "t"}},
        {{"send", "t", "f", "--reply-to", "r", "--deferred"},
         Send{.target = "t", .from = "f", .reply_to = "r", .deferred = true}},
        {{"deliver", "t"}, Send{.target = "t"}},
        {{"deliver", "--deferred", "t", "f"}, Send{.target = "t", .from = "f", .deferred = true}},
        {{"ring", "t", "f"}, Ring{.target = "t", .from = "f"}},
        {{"ask", "t"}, Ring{.target = "t"}},
        {{"list"}, List{}},
        {{"list", "--online"}, List{.online = true}},
        {{"whoami"}, Whoami{}},
        {{"stop"}, Stop{}},
        {{"stop", "--all"}, Stop{.all = true}},
        {{"stop", "a"}, Stop{.id = "a"}},
        {{"cleanup-session"}, CleanupSession{}},
        {{"cleanup-session", "sid"}, CleanupSession{.session_id = "sid"}},
        {{"gsd-setup"}, GsdSetup{}},
        {{"reboot"}, Reboot{}},
        {{"reboot", "a"}, Reboot{.id = "a"}},
        {{"signoff", "a"}, Signoff{.id = "a"}},
        {{"signoff", "a", "yes"}, Signoff{.id = "a", .has_psyche = "yes"}},
        {{"stash", "a", "no"}, Stash{.id = "a", .has_psyche = "no"}},
        {{"reply", "s"}, Reply{.sender = "s"}},
        {{"reply", "s", "me"}, Reply{.sender = "s", .my_id = "me"}},
        {{"session-resume"}, SessionResume{}},
        {{"plugin-session-start"}, PluginSessionStart{}},
        {{"hook-subagent-start"}, HookSubagentStart{}},
        {{"hook-subagent-stop"}, HookSubagentStop{}},
        {{"list-working"}, ListWorking{}},
        {{"list-working", "s"}, ListWorking{.self_id = "s"}},
        {{"_psyche-wrapper", "s", "1200", "3", "sess"},
         PsycheWrapper{.self_id = "s", .period = 1200, .gen = 3, .session_name = "sess"}},
        {{"_psyche-wrapper", "s", "18446744073709551615", "4294967295", "sess"},
         PsycheWrapper{.self_id = "s", .period = U64_MAX, .gen = 4294967295u, .session_name = "sess"}},
        {{"_spine-wrapper", "sp", "tc"}, SpineWrapper{.spine_id = "sp", .touch_id = "tc"}},
        {{"_touch-wrapper", "sp", "tc"}, TouchWrapper{.spine_id = "sp", .touch_id = "tc"}},
        {{"hook-check"}, HookCheck{}},
        {{"hook-idle"}, HookIdle{}},
        {{"hook-prompt"}, HookPrompt{}},
        {{"hook-session-end"}, HookSessionEnd{}},
        {{"doctor"}, Doctor{}},
        {{"doctor", "--fix"}, Doctor{.fix = true}},
        // Texts are kept unchanged: no trimming, no id validation, "-" alone is a word.
        {{"send", " t ", ""}, Send{.target = " t ", .from = ""}},
        {{"send", "-", "x"}, Send{.target = "-", .from = "x"}},
    });
}

// The two flags are independent of each other and may come before or after the three positionals.
TEST(CliParse, EchoCommuneFlags) {
    auto ec = [](bool force, bool fwd) {
        return EchoCommune{.force = force, .forward_to_self = fwd, .session_uuid = "uuid", .self_id = "self",
                           .psyche_id = "psyche"};
    };
    // The last case shows that a flag given after all positionals is still taken as a flag.
    expect_parses({
        {{"_echo-commune", "--force", "--forward-to-self", "uuid", "self", "psyche"}, ec(true, true)},
        {{"_echo-commune", "--force", "uuid", "self", "psyche"}, ec(true, false)},
        {{"_echo-commune", "--forward-to-self", "uuid", "self", "psyche"}, ec(false, true)},
        {{"_echo-commune", "uuid", "self", "psyche"}, ec(false, false)},
        {{"_echo-commune", "uuid", "self", "psyche", "--force"}, ec(true, false)},
    });
}

// Trailing message words and the message-file option may be combined, and the option may come
// first in = form.
TEST(CliParse, NewAlarmTrailingWords) {
    // Once the first message word is taken, --message-file, --help, -h and -- are kept as words. A
    // single -- placed before the words is consumed, but a second -- after it is kept. The message
    // file path keeps a byte that is not valid text, which a text argument refuses.
    expect_parses({
        {{"new-alarm", "test-id", "+1h", "reminder", "body"},
         NewAlarm{.self_id = "test-id", .time_spec = "+1h", .message = {"reminder", "body"}}},
        {{"new-alarm", "test-id", "+30m", "--message-file", "/tmp/x.txt"},
         NewAlarm{.self_id = "test-id", .time_spec = "+30m", .message_file = "/tmp/x.txt"}},
        {{"new-alarm", "--message-file=/tmp/x.txt", "a", "+1h", "hi"},
         NewAlarm{.self_id = "a", .time_spec = "+1h", .message_file = "/tmp/x.txt", .message = {"hi"}}},
        // Once the first message word is taken, every later word is a message word.
        {{"new-alarm", "a", "+1h", "hello", "--message-file", "x"},
         NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"hello", "--message-file", "x"}}},
        {{"new-alarm", "a", "+1h", "hello", "--help", "-h", "--"},
         NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"hello", "--help", "-h", "--"}}},
        {{"new-alarm", "a", "+1h", "--", "-x", "y"},
         NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"-x", "y"}}},
        {{"new-alarm", "a", "+1h", "--", "--", "x"},
         NewAlarm{.self_id = "a", .time_spec = "+1h", .message = {"--", "x"}}},
        // A path keeps any bytes; it is not text.
        {{"new-alarm", "a", "+1h", "--message-file", "/tmp/\xff"},
         NewAlarm{.self_id = "a", .time_spec = "+1h", .message_file = "/tmp/\xff"}},
    });
}

TEST(CliParse, LiveCommands) {
    // Wraps each live subcommand value in Live so that cases list only the inner value.
    auto L = [](LiveCommand c) { return Commands{Live{.command = std::move(c)}}; };
    // pulse-wait takes a leading + and leading zeros. -m takes its value as the next word, after
    // =, or attached (-mbye), and takes -x as a value even though it looks like an option. Message
    // and summary words keep -x once they have started. --resolve= gives an empty string, not an
    // absent value.
    expect_parses({
        {{"live", "start", "a"}, L(live::Start{.id = "a"})},
        {{"live", "start", "a", "--period", "120"}, L(live::Start{.id = "a", .period = 120})},
        {{"live", "stop"}, L(live::Stop{})},
        {{"live", "stop", "--all"}, L(live::Stop{.all = true})},
        {{"live", "stop", "a"}, L(live::Stop{.id = "a"})},
        {{"live", "list"}, L(live::List{})},
        {{"live", "commune"}, L(live::Commune{})},
        {{"live", "commune", "a"}, L(live::Commune{.self_id = "a"})},
        {{"live", "commune", "a", "hello", "-x", "world"},
         L(live::Commune{.self_id = "a", .message = {"hello", "-x", "world"}})},
        {{"live", "pulse-wait", "30"}, L(live::PulseWait{.seconds = 30})},
        {{"live", "pulse-wait", "+30"}, L(live::PulseWait{.seconds = 30})},
        {{"live", "pulse-wait", "010"}, L(live::PulseWait{.seconds = 10})},
        {{"live", "list-psyches"}, L(live::ListPsyches{})},
        {{"live", "context-save", "a"}, L(live::ContextSave{.self_id = "a"})},
        {{"live", "context-save", "a", "fixed", "the", "-x", "flag"},
         L(live::ContextSave{.self_id = "a", .summary = {"fixed", "the", "-x", "flag"}})},
        {{"live", "psyche-download"}, L(live::PsycheDownload{})},
        {{"live", "psyche-download", "a"}, L(live::PsycheDownload{.self_id = "a"})},
        {{"live", "clear-psyche", "a"}, L(live::ClearPsyche{.self_id = "a"})},
        {{"live", "revive", "a", "--period=5"}, L(live::Revive{.id = "a", .period = 5})},
        {{"live", "boot-spine", "a"}, L(live::BootSpine{.id = "a"})},
        {{"live", "signoff", "a", "-m", "bye now"}, L(live::Signoff{.id = "a", .message = "bye now"})},
        {{"live", "signoff", "a", "--message", "bye"}, L(live::Signoff{.id = "a", .message = "bye"})},
        {{"live", "signoff", "a", "--message=bye"}, L(live::Signoff{.id = "a", .message = "bye"})},
        {{"live", "signoff", "a", "-m=bye"}, L(live::Signoff{.id = "a", .message = "bye"})},
        {{"live", "signoff", "a", "-mbye"}, L(live::Signoff{.id = "a", .message = "bye"})},
        {{"live", "signoff", "-m", "-x", "a"}, L(live::Signoff{.id = "a", .message = "-x"})},
        {{"live", "signoff", "a", "true"}, L(live::Signoff{.id = "a", .has_psyche = "true"})},
        {{"live", "amend-signoff", "a"}, L(live::AmendSignoff{.self_id = "a"})},
        {{"live", "amend-signoff", "a", "more", "notes"},
         L(live::AmendSignoff{.self_id = "a", .message = {"more", "notes"}})},
        {{"live", "fork", "src", "new"}, L(live::Fork{.src = "src", .new_id = "new"})},
        {{"live", "fork", "src", "new", "--period", "120"},
         L(live::Fork{.src = "src", .new_id = "new", .period = 120})},
        {{"live", "pick-spec"}, L(live::PickSpec{})},
        {{"live", "pick-spec", "--resolve", "name"}, L(live::PickSpec{.resolve = "name"})},
        {{"live", "pick-spec", "--resolve="}, L(live::PickSpec{.resolve = ""})},
    });
}

// The full unsigned 64-bit range parses wherever a u64 is declared: deadlines
// built from these saturate later, in the handlers.
TEST(CliParse, U64OptionsTakeTheFullRange) {
    // The decimal text of 2^64 - 1.
    const std::string max = "18446744073709551615";
    Poll p = poll_defaults("x");
    p.timeout = U64_MAX;
    p.pulse_interval = U64_MAX;
    // Every u64 option and positional accepts 2^64 - 1 itself: timeout, pulse_interval, period and
    // seconds. gen at 0 stays at its default.
    expect_parses({
        {{"poll", "x", "--timeout", max, "--pulse-interval", max}, p},
        {{"live", "start", "a", "--period", max}, Live{.command = live::Start{.id = "a", .period = U64_MAX}}},
        {{"live", "pulse-wait", max}, Live{.command = live::PulseWait{.seconds = U64_MAX}}},
        {{"_psyche-wrapper", "s", max, "0", "n"}, PsycheWrapper{.self_id = "s", .period = U64_MAX, .session_name = "n"}},
    });
}

TEST(CliParse, DecimalNumbersAreStrict) {
    // Digits with at most one leading + are accepted, and leading zeros are fine. A minus sign,
    // spaces, a point, hex, an exponent, a doubled sign, empty text and a lone + are all refused.
    const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
        {"0", 0},     {"7", 7},       {"+7", 7}, {"010", 10}, {"00", 0},  {"", std::nullopt},   {"+", std::nullopt},
        {"-5", std::nullopt}, {"-0", std::nullopt}, {"1.5", std::nullopt}, {"0x10", std::nullopt},
        {" 5", std::nullopt}, {"5 ", std::nullopt}, {"1e3", std::nullopt}, {"++5", std::nullopt},
        {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
    };
    // The bound is inclusive: with bound 4294967295, "4294967295" parses and "4294967296" gives
    // nullopt.
    for (auto [text, want] : cases) EXPECT_EQ(parse_decimal(text, 4294967295u), want) << "'" << text << "'";
    EXPECT_EQ(parse_decimal("18446744073709551615", U64_MAX), U64_MAX);
    // One past 2^64 - 1, and a twenty-digit value far above it, give nullopt instead of wrapping
    // around.
    EXPECT_EQ(parse_decimal("18446744073709551616", U64_MAX), std::nullopt);
    EXPECT_EQ(parse_decimal("99999999999999999999", U64_MAX), std::nullopt);
}

TEST(CliParse, FailureKinds) {
    using enum ErrorKind;
    // A help flag is honoured even with an unknown option after it. After --, --help is a
    // positional, so new-alarm then lacks its time. -V exists only at the root. help accepts only
    // command names, so a trailing x is an invalid subcommand. A word after -- fills a positional,
    // so poll -- x listen --psyche has one word too many. -5 reads as an option. No prefix of a
    // name is accepted. Flags take no value. A byte that is not valid text is refused for a text
    // argument.
    const std::pair<std::vector<std::string>, ErrorKind> cases[] = {
        // Help and version, wherever they are asked for.
        {{}, Help},
        {{"--help"}, Help},
        {{"-h"}, Help},
        {{"help"}, Help},
        {{"help", "poll"}, Help},
        {{"help", "deliver"}, Help},
        {{"help", "live", "fork"}, Help},
        {{"live"}, Help},
        {{"live", "help"}, Help},
        {{"live", "help", "fork"}, Help},
        {{"live", "--help"}, Help},
        {{"poll", "--help"}, Help},
        {{"poll", "x", "-h", "--bogus"}, Help},
        {{"live", "fork", "-h"}, Help},
        {{"_psyche-wrapper", "--help"}, Help},
        {{"new-alarm", "--", "--help"}, MissingArgument},
        {{"--version"}, Version},
        {{"-V"}, Version},
        {{"poll", "-V"}, UnknownOption},
        {{"live", "--version"}, UnknownOption},
        // Unknown subcommands.
        {{"bogus"}, InvalidSubcommand},
        {{"Poll"}, InvalidSubcommand},
        {{""}, InvalidSubcommand},
        {{"live", "timed-pulse", "test-id", "+1h", "body"}, InvalidSubcommand},
        {{"live", "bogus"}, InvalidSubcommand},
        {{"help", "bogus"}, InvalidSubcommand},
        {{"help", "poll", "x"}, InvalidSubcommand},
        // Missing arguments.
        {{"setup"}, MissingArgument},
        {{"send"}, MissingArgument},
        {{"deliver"}, MissingArgument},
        {{"poll", "--once"}, MissingArgument},
        {{"new-alarm", "a"}, MissingArgument},
        {{"live", "fork", "src"}, MissingArgument},
        {{"live", "pulse-wait"}, MissingArgument},
        {{"live", "start"}, MissingArgument},
        {{"_echo-commune", "--force", "u", "s"}, MissingArgument},
        {{"_psyche-wrapper", "s", "1", "2"}, MissingArgument},
        // Surplus words.
        {{"whoami", "extra"}, SurplusArgument},
        {{"hook-idle", "x"}, SurplusArgument},
        {{"setup", "a", "b", "c"}, SurplusArgument},
        {{"live", "list", "x"}, SurplusArgument},
        {{"poll", "--", "x", "listen", "--psyche"}, SurplusArgument},
        {{"--", "poll"}, SurplusArgument},
        // Unknown options.
        {{"--bogus"}, UnknownOption},
        {{"poll", "x", "--bogus"}, UnknownOption},
        {{"poll", "-a"}, UnknownOption},
        {{"live", "pulse-wait", "-5"}, UnknownOption},
        {{"live", "commune", "-a"}, UnknownOption},
        {{"send", "t", "-m", "x"}, UnknownOption},
        {{"poll", "x", "--time", "5"}, UnknownOption},
        // Bad values.
        {{"live", "pulse-wait", "1.5"}, InvalidValue},
        {{"live", "pulse-wait", ""}, InvalidValue},
        {{"live", "pulse-wait", "0x10"}, InvalidValue},
        {{"poll", "x", "--timeout", "-5"}, InvalidValue},
        {{"poll", "x", "--timeout="}, InvalidValue},
        {{"poll", "x", "--pulse-interval", "18446744073709551616"}, InvalidValue},
        {{"_psyche-wrapper", "s", "1", "4294967296", "n"}, InvalidValue},
        {{"_psyche-wrapper", "s", "18446744073709551616", "1", "n"}, InvalidValue},
        {{"poll", "x", "--once=yes"}, InvalidValue},
        {{"--help=x"}, InvalidValue},
        {{"send", "\xff"}, InvalidValue},
        // An option at the end without its value.
        {{"live", "fork", "src", "new", "--period"}, MissingValue},
        {{"poll", "x", "--timeout"}, MissingValue},
        {{"live", "signoff", "a", "-m"}, MissingValue},
        // Given twice.
        {{"poll", "x", "--once", "--once"}, DuplicateOption},
        {{"poll", "x", "--timeout", "1", "--timeout=2"}, DuplicateOption},
        {{"live", "signoff", "a", "-m", "x", "--message", "y"}, DuplicateOption},
    };
    // Each case must fail with its kind and a non-empty output.
    for (const auto& [words, kind] : cases) {
        auto got = parse(words);
        ASSERT_FALSE(got) << joined(words) << " parsed as " << *got;
        EXPECT_EQ(got.error().kind, kind) << joined(words) << ": " << got.error().output;
        EXPECT_FALSE(got.error().output.empty()) << joined(words);
        // For kinds that are not display ones, the output starts with "error: " followed by the
        // message and includes a usage line.
        if (!is_display(kind)) {
            EXPECT_TRUE(got.error().output.starts_with("error: " + got.error().message)) << got.error().output;
            EXPECT_NE(got.error().output.find("\nUsage: "), std::string::npos) << got.error().output;
        }
    }
}

TEST(CliParse, ErrorReportsNameTheCulprit) {
    // Messages use the shown argument form (<ID>, --timeout <TIMEOUT>) and list every missing
    // argument, not only the first. They quote the offending word, with the byte that is not valid
    // text shown replaced.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"bogus"}, "unrecognized subcommand 'bogus'"},
        {{"setup"}, "the following required argument was not provided: <ID>"},
        {{"live", "fork"}, "the following required arguments were not provided: <SRC>, <NEW_ID>"},
        {{"whoami", "extra"}, "unexpected argument 'extra' found"},
        {{"poll", "x", "--bogus"}, "unexpected argument '--bogus' found"},
        {{"poll", "x", "--timeout"}, "a value is required for '--timeout <TIMEOUT>' but none was supplied"},
        {{"live", "pulse-wait", "1.5"},
         "invalid value '1.5' for '<SECONDS>': expected a decimal number from 0 to 18446744073709551615"},
        {{"send", "a\xff"}, "invalid value 'a\xEF\xBF\xBD' for '<TARGET>': not valid UTF-8"},
    };
    for (const auto& [words, message] : cases) {
        auto got = parse(words);
        ASSERT_FALSE(got) << joined(words);
        EXPECT_EQ(got.error().message, message);
    }
    // The usage line is that of the command where the parse failed.
    auto got = parse({"live", "fork", "a"});
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().output.find("\nUsage: quill live fork [OPTIONS] <SRC> <NEW_ID>\n"), std::string::npos)
        << got.error().output;
}

}  // namespace
}  // namespace quill::cli
