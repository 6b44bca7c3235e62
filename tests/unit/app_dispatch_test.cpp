// Every command variant reaches its own handler with its fields; the entry point
// prints help, version and errors on the right stream with the right exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "cli/cli.h"
#include "common/state_dir.h"
#include "support/build_version.h"
#include "support/command_text.h"

namespace quill::app {
namespace {

using namespace quill::cli;

// What the last recording handler saw: its variant's name and diagnostic text.
std::string g_called;
// The recorded variant's fields as debug text, compared with the parsed command.
std::string g_fields;
// Counts handler calls since the last reset. Every dispatch must make exactly one call, and a
// parse failure must make none.
int g_calls = 0;
// Address of the opener the handler received. Comparing it with &COUNTING_OPENER proves the opener
// is passed through, not copied or replaced.
const OpenStateDir* g_state = nullptr;

// Works as a handler for any variant type. Top-level variants fit into Commands and live
// subcommands into LiveCommand, so the requires check picks the wrapper that to_debug_string can
// print.
template <class T>
int record(const T& value, const OpenStateDir& state) {
    ++g_calls;
    g_state = &state;
    g_called = std::string(T::variant_name);
    if constexpr (requires { Commands{value}; })
        g_fields = to_debug_string(Commands{value});
    else
        g_fields = to_debug_string(LiveCommand{value});
    // The exit code depends on the variant name: "PickSpec" has 8 characters and returns 48. Tests
    // use this to confirm that dispatch returns the handler's code.
    return 40 + static_cast<int>(g_called.size());
}

Handlers recording_handlers() {
    Handlers h{};
// Expands once for each (Type, slot) pair in QUILL_HANDLED_COMMANDS and points every slot at
// record for that type.
#define RECORDER(Type, slot) h.slot = &record<cli::Type>;
    QUILL_HANDLED_COMMANDS(RECORDER)
#undef RECORDER
    return h;
}

// An opener that only counts: the recorders never call it, and the entry point
// must not either.
int g_opened = 0;
// Throws after counting, so any call to it fails loudly. Every check also expects g_opened to stay
// 0.
const OpenStateDir COUNTING_OPENER = []() -> StateDir {
    ++g_opened;
    throw std::runtime_error("the state directory was opened");
};

// One sample line per variant, and the handler it must reach.
const std::vector<std::pair<std::vector<std::string>, std::string>> SAMPLES = {
    {{"setup", "a"}, "Setup"},
    {{"poll", "a", "--once"}, "Poll"},
    {{"send", "a", "b"}, "Send"},
    {{"ring", "a"}, "Ring"},
    {{"list", "--online"}, "List"},
    {{"whoami"}, "Whoami"},
    {{"stop", "--all"}, "Stop"},
    {{"cleanup-session", "s"}, "CleanupSession"},
    {{"gsd-setup"}, "GsdSetup"},
    {{"reboot", "a"}, "Reboot"},
    {{"signoff", "a", "yes"}, "Signoff"},
    {{"stash", "a"}, "Stash"},
    {{"reply", "s", "me"}, "Reply"},
    {{"session-resume"}, "SessionResume"},
    {{"plugin-session-start"}, "PluginSessionStart"},
    {{"new-alarm", "a", "+1h", "x"}, "NewAlarm"},
    {{"hook-subagent-start"}, "HookSubagentStart"},
    {{"hook-subagent-stop"}, "HookSubagentStop"},
    {{"list-working", "a"}, "ListWorking"},
    {{"_psyche-wrapper", "a", "1", "2", "n"}, "PsycheWrapper"},
    {{"_spine-wrapper", "s", "t"}, "SpineWrapper"},
    {{"_touch-wrapper", "s", "t"}, "TouchWrapper"},
    {{"hook-check"}, "HookCheck"},
    {{"hook-idle"}, "HookIdle"},
    {{"hook-prompt"}, "HookPrompt"},
    {{"hook-session-end"}, "HookSessionEnd"},
    {{"doctor", "--fix"}, "Doctor"},
    {{"_echo-commune", "--force", "u", "s", "p"}, "EchoCommune"},
    {{"live", "start", "a"}, "Start"},
    {{"live", "stop", "a"}, "Stop"},
    {{"live", "list"}, "List"},
    {{"live", "commune", "a", "hi"}, "Commune"},
    {{"live", "pulse-wait", "5"}, "PulseWait"},
    {{"live", "list-psyches"}, "ListPsyches"},
    {{"live", "context-save", "a", "sum"}, "ContextSave"},
    {{"live", "psyche-download"}, "PsycheDownload"},
    {{"live", "clear-psyche"}, "ClearPsyche"},
    {{"live", "revive", "a"}, "Revive"},
    {{"live", "boot-spine", "a"}, "BootSpine"},
    {{"live", "signoff", "a", "-m", "bye"}, "Signoff"},
    {{"live", "amend-signoff", "a", "more"}, "AmendSignoff"},
    {{"live", "fork", "a", "b"}, "Fork"},
    {{"live", "pick-spec", "--resolve", "n"}, "PickSpec"},
};

// Prepends "quill" as the program name. A failed parse is recorded through EXPECT and returns an
// empty Cli so the caller can continue.
Cli parse_ok(std::vector<std::string> words) {
    words.insert(words.begin(), "quill");
    auto got = parse_cli_from(words);
    EXPECT_TRUE(got && got->command);
    return got ? *got : Cli{};
}

TEST(AppDispatch, EachVariantReachesItsOwnHandler) {
    const Handlers h = recording_handlers();
    std::set<std::string> reached;
    for (const auto& [words, want] : SAMPLES) {
        const Cli cli = parse_ok(words);
        ASSERT_TRUE(cli.command) << words.front();
        g_calls = 0;
        g_state = nullptr;
        // Each sample resets the globals first, so the checks below reflect only this dispatch.
        const int rc = dispatch(*cli.command, COUNTING_OPENER, h);
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(g_state, &COUNTING_OPENER) << "the handler gets the opener it was dispatched with";
        EXPECT_EQ(g_called, want) << words.front();
        EXPECT_EQ(rc, 40 + static_cast<int>(want.size())) << "the handler's exit code is returned";
        // The handler gets the parsed fields unchanged.
        const std::string fields = words.front() == "live" ? to_debug_string(std::get<Live>(*cli.command).command)
                                                           : to_debug_string(*cli.command);
        EXPECT_EQ(g_fields, fields);
        // live variants get a "live " prefix, because Stop, List and Signoff also exist at the top
        // level. Without it, those names would collapse in the set.
        reached.insert((words.front() == "live" ? "live " : "") + want);
    }
    // 28 top-level handlers, which is 29 commands minus live itself, plus 15 live subcommands make
    // 43 distinct handlers.
    EXPECT_EQ(reached.size(), 29u - 1u + 15u);
}

// An alias and its command must reach the same handler with identical fields; for example, deliver
// behaves like send.
TEST(AppDispatch, AliasesReachTheirCommandsHandler) {
    const Handlers h = recording_handlers();
    const std::pair<std::vector<std::string>, std::vector<std::string>> pairs[] = {
        {{"deliver", "t", "f", "--deferred"}, {"send", "t", "f", "--deferred"}},
        {{"ask", "t", "f"}, {"ring", "t", "f"}},
    };
    for (const auto& [alias, canonical] : pairs) {
        dispatch(*parse_ok(alias).command, COUNTING_OPENER, h);
        const std::string via_alias = g_called + g_fields;
        dispatch(*parse_ok(canonical).command, COUNTING_OPENER, h);
        EXPECT_EQ(via_alias, g_called + g_fields);
    }
}

TEST(AppDispatch, DefaultTableIsComplete) {
    const Handlers& h = default_handlers();
    std::size_t slots = 0;
// Counts slots through the same list that defines them, so a command missing from the default
// table shows up by name.
#define EXPECT_SLOT_SET(Type, slot)               \
    ++slots;                                      \
    EXPECT_NE(h.slot, nullptr) << #slot;
    QUILL_HANDLED_COMMANDS(EXPECT_SLOT_SET)
#undef EXPECT_SLOT_SET
    EXPECT_EQ(slots, 29u - 1u + 15u) << "every command but `live` itself has a handler";
}

// Exit code and full stdout and stderr text of one run of the entry point.
struct Captured {
    int rc;
    std::string out;
    std::string err;
};

// Rewinds first because writing left the position at the end. It closes the stream, so each
// capture can be read only once.
std::string slurp(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

// The entry point writes to temporary files instead of the real streams. The globals are reset so
// that g_calls and g_state describe this run alone.
Captured run_captured(std::vector<std::string> words) {
    words.insert(words.begin(), "quill");
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    g_calls = 0;
    g_state = nullptr;
    const int rc = run_entry(words, COUNTING_OPENER, recording_handlers(), out, err);
    return {rc, slurp(out), slurp(err)};
}

TEST(AppEntry, StreamsAndExitCodes) {
    auto bare = run_captured({});
    EXPECT_EQ(bare.rc, 0);
    EXPECT_TRUE(bare.out.starts_with("Carrier quill messaging for Claude Code\n"));
    EXPECT_EQ(bare.err, "");
    EXPECT_EQ(g_calls, 0);

    auto version = run_captured({"--version"});
    EXPECT_EQ(version.rc, 0);
    EXPECT_EQ(version.out, "quill " + test::build_version() + "\n");
    EXPECT_EQ(version.err, "");

    // An unknown command, a poll without an id, a negative wait and an extra argument to whoami
    // each fail parsing. Each exits 1, writes nothing to stdout and prints an error line to
    // stderr.
    for (const std::vector<std::string>& bad : {std::vector<std::string>{"bogus"}, {"poll"}, {"live", "pulse-wait", "-5"},
                                                {"whoami", "x"}}) {
        auto r = run_captured(bad);
        EXPECT_EQ(r.rc, 1) << bad.front();
        EXPECT_EQ(r.out, "") << bad.front();
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(g_calls, 0) << "nothing runs after a parse failure";
    }

    // Bare `live` prints the live help and exits 0 without running a handler.
    auto live = run_captured({"live"});
    EXPECT_EQ(live.rc, 0);
    EXPECT_TRUE(live.out.starts_with("Live agent subcommands\n"));
    EXPECT_EQ(g_calls, 0);

    // A command that parses runs its handler quietly and returns the handler's code, 40 + 8.
    auto ran = run_captured({"live", "pick-spec"});
    EXPECT_EQ(ran.rc, 40 + 8);
    EXPECT_EQ(g_called, "PickSpec");
    EXPECT_EQ(ran.out + ran.err, "");
    EXPECT_EQ(g_state, &COUNTING_OPENER);
    // g_opened counts across every run in the process, so 0 here covers each earlier run as well.
    EXPECT_EQ(g_opened, 0) << "help, version and parse failures never open the state directory";
}

}  // namespace
}  // namespace quill::app
