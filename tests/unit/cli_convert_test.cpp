// From hand-made parser results to command values: the three conversion
// failures, the agreement between the grammar and the value types, and the
// diagnostic text form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/grammar.h"
#include "support/command_text.h"

namespace quill::cli {
namespace {

// Builds a root Matches that holds nothing but one subcommand name and that subcommand's own
// Matches. Calls nest, so with_sub("live", with_sub("fork", ...)) is a live command whose inner
// subcommand is fork.
Matches with_sub(std::string name, Matches sub) {
    Matches root;
    root.set_subcommand(std::move(name), std::move(sub));
    return root;
}

// Builds a flat Matches by calling set once for each name/value pair, in the order given. It
// stands in for what the parser would have filled; the value alternatives used here are
// std::string, std::uint64_t and bool.
Matches values(std::vector<std::pair<std::string, MatchValue>> fields) {
    Matches m;
    for (auto& [k, v] : fields) m.set(k, std::move(v));
    return m;
}

// Each case hands a match tree to commands_from_matches and checks the failure kind and the exact
// message. These messages name the value-type field (id, new_id, seconds), not the shown form such
// as <ID> that the parser's own messages use.
TEST(CliConvert, ConversionFailureTexts) {
    struct Case {
        const char* what;
        Matches root;
        ErrorKind kind;
        std::string message;
    };
    // Holds every _psyche-wrapper field except gen, so the "missing gen" case shows that the last
    // field is checked as well.
    const Matches complete_wrapper =
        values({{"self_id", std::string("s")}, {"period", std::uint64_t{5}}, {"session_name", std::string("n")}});
    // The parser accepts deliver as Send, yet conversion refuses that name, so conversion sees
    // only canonical names. A bool field (setup) or a defaulted one (mode) missing from the tree
    // is still a missing argument, so the parser must set every field explicitly. The text "5"
    // stored where a number belongs is refused as WrongValueType: conversion checks which
    // alternative is held and never parses text.
    const Case cases[] = {
        {"no subcommand", Matches{}, ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"},
        {"unknown name", with_sub("bogus", {}), ErrorKind::InvalidSubcommand, "the subcommand 'bogus' wasn't recognized"},
        {"alias name", with_sub("deliver", {}), ErrorKind::InvalidSubcommand, "the subcommand 'deliver' wasn't recognized"},
        {"missing id", with_sub("setup", values({{"mode", std::string("listen")}})), ErrorKind::MissingArgument,
         "the following required argument was not provided: id"},
        {"missing gen", with_sub("_psyche-wrapper", complete_wrapper), ErrorKind::MissingArgument,
         "the following required argument was not provided: gen"},
        // Fields are filled in declaration order: the first missing one is reported.
        {"missing period and gen", with_sub("_psyche-wrapper", values({{"self_id", std::string("s")}})),
         ErrorKind::MissingArgument, "the following required argument was not provided: period"},
        {"a flag without its value",
         with_sub("poll", values({{"id", std::string("x")}, {"mode", std::string("listen")}})),
         ErrorKind::MissingArgument, "the following required argument was not provided: setup"},
        {"a default without its value", with_sub("setup", values({{"id", std::string("x")}})),
         ErrorKind::MissingArgument, "the following required argument was not provided: mode"},
        {"live without subcommand", with_sub("live", {}), ErrorKind::MissingSubcommand,
         "a subcommand is required but one was not provided"},
        {"live unknown", with_sub("live", with_sub("timed-pulse", {})), ErrorKind::InvalidSubcommand,
         "the subcommand 'timed-pulse' wasn't recognized"},
        {"live fork without new id", with_sub("live", with_sub("fork", values({{"src", std::string("a")}}))),
         ErrorKind::MissingArgument, "the following required argument was not provided: new_id"},
        {"live pulse-wait without seconds", with_sub("live", with_sub("pulse-wait", {})), ErrorKind::MissingArgument,
         "the following required argument was not provided: seconds"},
        {"text where a number belongs",
         with_sub("live", with_sub("pulse-wait", values({{"seconds", std::string("5")}}))), ErrorKind::WrongValueType,
         "the argument 'seconds' holds a value of the wrong type"},
    };
    // Each case must fail, both through commands_from_matches and, for top-level names, through
    // cli_from_matches.
    for (const auto& c : cases) {
        auto got = commands_from_matches(c.root);
        // ASSERT_FALSE ends the test at the first case that unexpectedly succeeds; the streamed
        // value shows what was built instead.
        ASSERT_FALSE(got) << c.what << ": " << *got;
        EXPECT_EQ(got.error().kind, c.kind) << c.what;
        EXPECT_EQ(got.error().message, c.message) << c.what;
        // cli_from_matches hands a failure of a top-level name back unchanged.
        if (is_top_level_subcommand(c.root.subcommand)) {
            auto cli = cli_from_matches(c.root);
            ASSERT_FALSE(cli) << c.what;
            EXPECT_EQ(cli.error().message, c.message) << c.what;
        }
    }
    // An empty tree given straight to the live conversion gets the same missing-subcommand text as
    // the root.
    EXPECT_EQ(live_command_from_matches(Matches{}).error().message, "a subcommand is required but one was not provided");
}

// gen is the one field here narrowed to 32 bits. 4294967296 (2^32) is refused as WrongValueType,
// while 4294967295 (2^32 - 1) converts and arrives unchanged.
TEST(CliConvert, GenerationOutsideU32IsRefused) {
    Matches m = values({{"self_id", std::string("s")}, {"period", std::uint64_t{5}},
                        {"gen", std::uint64_t{4294967296ull}}, {"session_name", std::string("n")}});
    auto got = commands_from_matches(with_sub("_psyche-wrapper", m));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::WrongValueType);
    // set replaces the earlier gen value, so the same tree is reused with only that field changed.
    m.set("gen", std::uint64_t{4294967295ull});
    auto ok = commands_from_matches(with_sub("_psyche-wrapper", m));
    ASSERT_TRUE(ok);
    EXPECT_EQ(std::get<PsycheWrapper>(*ok).gen, 4294967295u);
}

// For no name, help, an unknown name and the ask alias, cli_from_matches succeeds with a Cli that
// holds no command instead of failing. A real top-level name such as stop is converted.
TEST(CliConvert, CliFromMatchesLeavesNonTopLevelNamesWithoutCommand) {
    for (const char* name : {"", "help", "bogus", "ask"}) {
        Matches root;
        // An empty C string leaves the root without any subcommand, because *name is then the
        // terminating zero.
        if (*name) root.set_subcommand(name, {});
        auto got = cli_from_matches(root);
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(*got, Cli{}) << name;
    }
    // The bool value true from the tree lands in Stop::all.
    auto got = cli_from_matches(with_sub("stop", values({{"all", true}})));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (Cli{Stop{.all = true}}));
}

// The grammar declares 29 top-level subcommands, 13 of them hidden. Each of them must pass
// is_top_level_subcommand, and the test is exact: aliases, help, a different case, the empty
// string, two words and a trailing space all fail.
TEST(CliConvert, TopLevelNames) {
    const CommandDecl root = build_cli_command();
    ASSERT_EQ(root.subcommands.size(), 29u);
    std::size_t hidden = 0;
    for (const auto& sub : root.subcommands) {
        EXPECT_TRUE(is_top_level_subcommand(sub.name)) << sub.name;
        // A bool adds as 0 or 1, so hidden counts the hidden declarations.
        hidden += sub.hidden;
    }
    EXPECT_EQ(hidden, 13u);
    for (const char* name : {"deliver", "ask", "help", "Poll", "", "live start", "poll "})
        EXPECT_FALSE(is_top_level_subcommand(name)) << name;
}

// The grammar and the value types are declared apart; these walks prove they agree
// on names, order and fields, so the conversion never meets a field the parser
// does not fill. The variants' alternatives are the rows of the command list
// (cli/command_list.h), so this also holds the grammar to that list.
template <class Variant>
void expect_grammar_matches_values(const CommandDecl& parent) {
    // Collects the alternatives' command names in variant order, to compare them with the declared
    // order at the end.
    std::vector<std::string> names;
    // An immediately called template lambda receives one index per variant alternative. Folding
    // over the comma operator runs the inner lambda once for each alternative, in alternative
    // order.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                using T = std::variant_alternative_t<I, Variant>;
                names.emplace_back(T::command_name);
                const CommandDecl* decl = parent.find_subcommand(T::command_name);
                // ASSERT_NE returns only from the inner lambda. A missing declaration therefore
                // skips that alternative's field check, and the fold goes on with the next one.
                ASSERT_NE(decl, nullptr) << T::command_name;
                std::vector<std::string> fields, declared;
                // A value-initialized value is enough: fields is walked only to collect the field
                // names, and the visitor ignores each field reference.
                T value{};
                T::fields(value, [&](std::string_view f, auto&) { fields.emplace_back(f); });
                for (const auto& arg : decl->args) declared.push_back(arg.field);
                // live chooses its command through a nested subcommand, so its declaration must
                // have no arguments, and its value type's fields are not compared.
                if (T::command_name == "live") EXPECT_TRUE(declared.empty());
                else EXPECT_EQ(fields, declared) << T::command_name;
            }(),
            ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    // Comparing the whole ordered name lists also catches a declared subcommand that has no
    // alternative, which the lookup per alternative would miss.
    std::vector<std::string> declared_names;
    for (const auto& sub : parent.subcommands) declared_names.push_back(sub.name);
    EXPECT_EQ(names, declared_names);
}

// Checks the top level against Commands and the live level against LiveCommand, each against its
// own declaration.
TEST(CliConvert, GrammarAndValuesAgree) {
    const CommandDecl root = build_cli_command();
    expect_grammar_matches_values<Commands>(root);
    expect_grammar_matches_values<LiveCommand>(*root.find_subcommand("live"));
}

TEST(CliConvert, DiagnosticText) {
    const std::pair<Cli, std::string> cases[] = {
        {Cli{}, "Cli { command: None }"},
        {Cli{Whoami{}}, "Cli { command: Some(Whoami) }"},
        {Cli{Poll{.id = "x", .mode = "listen", .timeout = 500, .pulse_interval = 60}},
         "Cli { command: Some(Poll { id: \"x\", mode: \"listen\", setup: false, live: false, psyche: false, "
         "timeout: 500, session_id: None, pulse_interval: Some(60), once: false }) }"},
        {Cli{Live{.command = live::Fork{.src = "a", .new_id = "b", .period = 120}}},
         "Cli { command: Some(Live { command: Fork { src: \"a\", new_id: \"b\", period: Some(120) } }) }"},
        {Cli{Live{.command = live::ListPsyches{}}}, "Cli { command: Some(Live { command: ListPsyches }) }"},
        {Cli{NewAlarm{.self_id = "a", .time_spec = "+1h", .message_file = "/tmp/x.txt", .message = {"q\"t", "n\n"}}},
         "Cli { command: Some(NewAlarm { self_id: \"a\", time_spec: \"+1h\", message_file: Some(\"/tmp/x.txt\"), "
         "message: [\"q\\\"t\", \"n\\n\"] }) }"},
        {Cli{PsycheWrapper{.self_id = "s", .period = 1, .gen = 2, .session_name = "\\"}},
         "Cli { command: Some(PsycheWrapper { self_id: \"s\", period: 1, gen: 2, session_name: \"\\\\\" }) }"},
    };
    // to_debug_string must match each expected text exactly.
    for (const auto& [cli, text] : cases) EXPECT_EQ(to_debug_string(cli), text);
}

}  // namespace
}  // namespace quill::cli
