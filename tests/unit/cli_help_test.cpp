// Help pages, usage lines and the version line, read by their rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/grammar.h"
#include "cli/help.h"
#include "support/build_version.h"
#include "support/help_text.h"
#include "support/command_text.h"

namespace quill::cli {
namespace {

using test::help_names;
using test::help_section;
using test::HelpRow;

// Puts the program name first and parses. A help page comes back as a failure of kind Help whose
// output and message are the same text. Any other result is recorded as a test failure and yields
// an empty page.
std::string help_of(std::vector<std::string> words) {
    words.insert(words.begin(), "quill");
    auto got = parse_cli_from(words);
    if (got || got.error().kind != ErrorKind::Help) {
        ADD_FAILURE() << "no help page for that line";
        return {};
    }
    EXPECT_EQ(got.error().output, got.error().message);
    return got.error().output;
}

// The visible Commands rows of the root page, in their exact order, with help last.
const std::vector<std::string> LISTED = {
    "setup", "poll", "send", "ring", "list", "whoami", "stop", "cleanup-session", "gsd-setup", "reboot",
    "session-resume", "plugin-session-start", "live", "new-alarm", "list-working", "doctor", "help"};

// Words that must not begin any line of the root page: the 13 hidden subcommands plus the deliver
// and ask aliases.
const std::vector<std::string> HIDDEN = {
    "signoff", "stash", "reply", "hook-subagent-start", "hook-subagent-stop", "_psyche-wrapper", "_spine-wrapper",
    "_touch-wrapper", "hook-check", "hook-idle", "hook-prompt", "hook-session-end", "_echo-commune", "deliver", "ask"};

TEST(CliHelp, RootListsExactlyTheListedSubcommandsInOrder) {
    // No words, --help, -h and help must all give a root page that passes the same checks.
    for (const auto& page : {help_of({}), help_of({"--help"}), help_of({"-h"}), help_of({"help"})}) {
        EXPECT_TRUE(page.starts_with("Carrier quill messaging for Claude Code\n\nUsage: quill [COMMAND]\n")) << page;
        EXPECT_EQ(help_names(page, "Commands"), LISTED);
        const auto rows = help_section(page, "Commands");
        EXPECT_EQ(rows.front(), (HelpRow{"setup", "Register a perch (listener inbox)"}));
        EXPECT_EQ(rows.back(), (HelpRow{"help", "Print this message or the help of the given subcommand(s)"}));
        // The root page lists a version option next to help; the live page below lists help alone.
        EXPECT_EQ(help_section(page, "Options"),
                  (std::vector<HelpRow>{{"-h, --help", "Print help"}, {"-V, --version", "Print version"}}));
        // No line of the page starts with a hidden name or alias.
        std::istringstream lines(page);
        // The first word of each line is taken after skipping leading spaces. A blank line gives
        // an empty word, which is not in HIDDEN.
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string first;
            words >> first;
            EXPECT_EQ(std::ranges::count(HIDDEN, first), 0) << line;
        }
    }
}

// Fifteen subcommands plus the help row make sixteen names.
TEST(CliHelp, LiveListsItsFifteenSubcommands) {
    const std::vector<std::string> want = {
        "start", "stop", "list", "commune", "pulse-wait", "list-psyches", "context-save", "psyche-download",
        "clear-psyche", "revive", "boot-spine", "signoff", "amend-signoff", "fork", "pick-spec", "help"};
    // A bare live, live --help, help live and live help all reach the same page.
    for (const auto& page : {help_of({"live"}), help_of({"live", "--help"}), help_of({"help", "live"}),
                             help_of({"live", "help"})}) {
        EXPECT_TRUE(page.starts_with("Live agent subcommands\n\nUsage: quill live <COMMAND>\n")) << page;
        EXPECT_EQ(help_names(page, "Commands"), want);
        // The live level offers no version option, which fits live --version failing as
        // UnknownOption in the parse tests.
        EXPECT_EQ(help_section(page, "Options"), (std::vector<HelpRow>{{"-h, --help", "Print help"}}));
    }
}

TEST(CliHelp, ArgumentsAndOptionsCarryTheirHelpAndDefaults) {
    const std::string poll = help_of({"poll", "--help"});
    // [OPTIONS] comes before the positionals; required ones show in <>, optional ones in [].
    EXPECT_NE(poll.find("\nUsage: quill poll [OPTIONS] <ID> [MODE]\n"), std::string::npos) << poll;
    // An argument with no help text has an empty description, and a default is shown as [default:
    // ...].
    EXPECT_EQ(help_section(poll, "Arguments"), (std::vector<HelpRow>{{"<ID>", ""}, {"[MODE]", "[default: listen]"}}));
    const auto options = help_section(poll, "Options");
    // Eight option rows; rows 0, 3, 5 and the last, help, are spot-checked.
    ASSERT_EQ(options.size(), 8u) << poll;
    EXPECT_EQ(options[0], (HelpRow{"--setup", ""}));
    // The help text already mentions the default, and the generated [default: 500] is appended
    // after it, so the value shows twice.
    EXPECT_EQ(options[3], (HelpRow{"--timeout <TIMEOUT>", "TCP accept timeout in milliseconds (default: 500) [default: 500]"}));
    EXPECT_EQ(options[5].first, "--pulse-interval <PULSE_INTERVAL>");
    EXPECT_EQ(options[7], (HelpRow{"-h, --help", "Print help"}));

    // The help subcommand reaches a nested page when given the path live signoff.
    const std::string signoff = help_of({"help", "live", "signoff"});
    EXPECT_EQ(help_section(signoff, "Options").front(),
              (HelpRow{"-m, --message <MESSAGE>", "Optional final commune message bundled with signoff"}));
    EXPECT_EQ(help_names(signoff, "Arguments"), (std::vector<std::string>{"<ID>", "[HAS_PSYCHE]"}));

    // -h after the nested name gives the nested page too.
    const std::string fork = help_of({"live", "fork", "-h"});
    EXPECT_EQ(help_section(fork, "Arguments"),
              (std::vector<HelpRow>{
                  {"<SRC>", "Source agent ID \u2014 must have an existing context file in psyches/tracked/"},
                  {"<NEW_ID>", "New agent ID \u2014 must not already have an roost perch"}}));

    const std::string alarm = help_of({"new-alarm", "--help"});
    // The trailing ... marks MESSAGE as taking every remaining word.
    EXPECT_NE(alarm.find("\nUsage: quill new-alarm [OPTIONS] <SELF_ID> <TIME_SPEC> [MESSAGE]...\n"), std::string::npos);

    // Only the description of the first option row of pick-spec is compared. Its double quotes
    // appear unescaped in the page.
    const std::string resolve = help_section(help_of({"live", "pick-spec", "--help"}), "Options").front().second;
    EXPECT_EQ(resolve, "Resolve a user-typed agent name against project + roost state. When set, output kind is "
                       "\"resolve\" instead of auto/pick/prompt-new");
}

// Every command, hidden ones included, answers a help request with its about text
// first and a row for each of its arguments.
TEST(CliHelp, EveryCommandHasAPage) {
    // Gathers each top-level declaration and each of their inner declarations, along with the
    // words that reach it.
    const CommandDecl root = build_cli_command();
    std::vector<std::pair<std::vector<std::string>, const CommandDecl*>> commands;
    for (const auto& sub : root.subcommands) {
        commands.push_back({{sub.name}, &sub});
        for (const auto& inner : sub.subcommands) commands.push_back({{sub.name, inner.name}, &inner});
    }
    // 29 top-level commands and 15 inner ones in all.
    ASSERT_EQ(commands.size(), 29u + 15u);
    for (auto& [path, decl] : commands) {
        auto words = path;
        words.push_back("--help");
        const std::string page = help_of(words);
        // Each page opens with the about text, a blank line, then a usage line that starts with
        // the program name and the first word of the path.
        EXPECT_TRUE(page.starts_with(decl->about + "\n\nUsage: quill " + path.front())) << page;
        auto names = help_names(page, "Arguments");
        for (const auto& row : help_names(page, "Options")) names.push_back(row);
        for (const auto& arg : decl->args) {
            // Each declared argument must appear at the end of some Arguments or Options row.
            // Matching by suffix lets a row that begins with a short form still count.
            const std::string shown = arg_display(arg);
            const bool found = std::ranges::any_of(names, [&](const std::string& n) { return n.ends_with(shown); });
            EXPECT_TRUE(found) << path.front() << " lacks " << shown;
        }
    }
}

// Hidden commands still answer -h with a page of their own.
TEST(CliHelp, HelpOfHelpAndOfHiddenCommands) {
    EXPECT_TRUE(help_of({"_psyche-wrapper", "-h"})
                    .starts_with("Hidden: Psyche wrapper loop (spawned by live start)\n\n"
                                 "Usage: quill _psyche-wrapper <SELF_ID> <PERIOD> <GEN> <SESSION_NAME>\n"));
    // An alias shows the page of the command it stands for.
    EXPECT_EQ(help_of({"help", "deliver"}), help_of({"send", "--help"}));
    // The help subcommand's own page opens with its about text.
    EXPECT_TRUE(help_of({"help", "help"}).starts_with("Print this message or the help of the given subcommand(s)"));
}

TEST(CliHelp, VersionAndProgramName) {
    // The program is given as a path here.
    auto v = parse_cli_from({"/opt/tools/quill", "--version"});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, ErrorKind::Version);
    // The version output always names the program quill, with a newline, while message holds only
    // the version text.
    EXPECT_EQ(v.error().output, "quill " + test::build_version() + "\n");
    EXPECT_EQ(v.error().message, test::build_version());
    // Usage lines name the program by the file name it was started as.
    auto h = parse_cli_from({"/opt/tools/quill-dev", "live"});
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().output.find("Usage: quill-dev live <COMMAND>\n"), std::string::npos);
    // An empty vector, with not even a program name, still yields the help page.
    auto bare = parse_cli_from({});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind, ErrorKind::Help);
}

}  // namespace
}  // namespace quill::cli
