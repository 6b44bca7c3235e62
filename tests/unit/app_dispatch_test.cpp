// Every command variant reaches its own handler with its fields; the entry point
// prints help, version and errors on the right stream with the right exit code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "app/dispatch.h"

namespace quill::cli {
namespace {

// What the last recording handler saw: its variant's name and diagnostic text.
std::string g_called;
std::string g_fields;
int g_calls = 0;

template <class T>
int record(const T& value) {
    ++g_calls;
    g_called = std::string(T::variant_name);
    if constexpr (requires { Commands{value}; })
        g_fields = to_debug_string(Commands{value});
    else
        g_fields = to_debug_string(LiveCommand{value});
    return 40 + static_cast<int>(g_called.size());
}

Handlers recording_handlers() {
    Handlers h{};
    h.setup = &record<cli::Setup>;
    h.poll = &record<Poll>;
    h.send = &record<Send>;
    h.ring = &record<Ring>;
    h.list = &record<List>;
    h.whoami = &record<Whoami>;
    h.stop = &record<Stop>;
    h.cleanup_session = &record<CleanupSession>;
    h.gsd_setup = &record<GsdSetup>;
    h.reboot = &record<Reboot>;
    h.signoff = &record<Signoff>;
    h.stash = &record<Stash>;
    h.reply = &record<Reply>;
    h.session_resume = &record<SessionResume>;
    h.plugin_session_start = &record<PluginSessionStart>;
    h.new_alarm = &record<NewAlarm>;
    h.hook_subagent_start = &record<HookSubagentStart>;
    h.hook_subagent_stop = &record<HookSubagentStop>;
    h.list_working = &record<ListWorking>;
    h.psyche_wrapper = &record<PsycheWrapper>;
    h.spine_wrapper = &record<SpineWrapper>;
    h.touch_wrapper = &record<TouchWrapper>;
    h.hook_check = &record<HookCheck>;
    h.hook_idle = &record<HookIdle>;
    h.hook_prompt = &record<HookPrompt>;
    h.doctor = &record<Doctor>;
    h.echo_commune = &record<EchoCommune>;
    h.live_start = &record<live::Start>;
    h.live_stop = &record<live::Stop>;
    h.live_list = &record<live::List>;
    h.live_commune = &record<live::Commune>;
    h.live_pulse_wait = &record<live::PulseWait>;
    h.live_list_psyches = &record<live::ListPsyches>;
    h.live_context_save = &record<live::ContextSave>;
    h.live_psyche_download = &record<live::PsycheDownload>;
    h.live_clear_psyche = &record<live::ClearPsyche>;
    h.live_revive = &record<live::Revive>;
    h.live_boot_spine = &record<live::BootSpine>;
    h.live_signoff = &record<live::Signoff>;
    h.live_amend_signoff = &record<live::AmendSignoff>;
    h.live_fork = &record<live::Fork>;
    h.live_pick_spec = &record<live::PickSpec>;
    return h;
}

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

Cli parse_ok(std::vector<std::string> words) {
    words.insert(words.begin(), "quill");
    auto got = parse_cli_from(words);
    EXPECT_TRUE(got && got->command);
    return got ? *got : Cli{};
}

TEST(CliDispatch, EachVariantReachesItsOwnHandler) {
    const Handlers h = recording_handlers();
    std::set<std::string> reached;
    for (const auto& [words, want] : SAMPLES) {
        const Cli cli = parse_ok(words);
        ASSERT_TRUE(cli.command) << words.front();
        g_calls = 0;
        const int rc = dispatch(*cli.command, h);
        EXPECT_EQ(g_calls, 1);
        EXPECT_EQ(g_called, want) << words.front();
        EXPECT_EQ(rc, 40 + static_cast<int>(want.size())) << "the handler's exit code is returned";
        // The handler gets the parsed fields unchanged.
        const std::string fields = words.front() == "live" ? to_debug_string(std::get<Live>(*cli.command).command)
                                                           : to_debug_string(*cli.command);
        EXPECT_EQ(g_fields, fields);
        reached.insert((words.front() == "live" ? "live " : "") + want);
    }
    EXPECT_EQ(reached.size(), 28u - 1u + 15u);
}

TEST(CliDispatch, AliasesReachTheirCommandsHandler) {
    const Handlers h = recording_handlers();
    const std::pair<std::vector<std::string>, std::vector<std::string>> pairs[] = {
        {{"deliver", "t", "f", "--deferred"}, {"send", "t", "f", "--deferred"}},
        {{"ask", "t", "f"}, {"ring", "t", "f"}},
    };
    for (const auto& [alias, canonical] : pairs) {
        dispatch(*parse_ok(alias).command, h);
        const std::string via_alias = g_called + g_fields;
        dispatch(*parse_ok(canonical).command, h);
        EXPECT_EQ(via_alias, g_called + g_fields);
    }
}

TEST(CliDispatch, DefaultTableIsComplete) {
    const Handlers& h = default_handlers();
    const auto* slots = reinterpret_cast<const unsigned char*>(&h);
    // Every slot is a function pointer; none may be left empty.
    using Slot = int (*)(const Whoami&);
    static_assert(sizeof(Handlers) == 42 * sizeof(Slot));
    for (std::size_t i = 0; i < 42; ++i) {
        Slot s;
        std::memcpy(&s, slots + i * sizeof(Slot), sizeof s);
        EXPECT_NE(s, nullptr) << "slot " << i;
    }
}

struct Captured {
    int rc;
    std::string out;
    std::string err;
};

std::string slurp(std::FILE* f) {
    std::rewind(f);
    std::string s;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    std::fclose(f);
    return s;
}

Captured run_captured(std::vector<std::string> words) {
    words.insert(words.begin(), "quill");
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    g_calls = 0;
    const int rc = run_entry(words, recording_handlers(), out, err);
    return {rc, slurp(out), slurp(err)};
}

TEST(CliEntry, StreamsAndExitCodes) {
    auto bare = run_captured({});
    EXPECT_EQ(bare.rc, 0);
    EXPECT_TRUE(bare.out.starts_with("Carrier quill messaging for Claude Code\n"));
    EXPECT_EQ(bare.err, "");
    EXPECT_EQ(g_calls, 0);

    auto version = run_captured({"--version"});
    EXPECT_EQ(version.rc, 0);
    EXPECT_EQ(version.out, "quill 1.10.6\n");
    EXPECT_EQ(version.err, "");

    for (const std::vector<std::string>& bad : {std::vector<std::string>{"bogus"}, {"poll"}, {"live", "pulse-wait", "-5"},
                                                {"whoami", "x"}}) {
        auto r = run_captured(bad);
        EXPECT_EQ(r.rc, 1) << bad.front();
        EXPECT_EQ(r.out, "") << bad.front();
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(g_calls, 0) << "nothing runs after a parse failure";
    }

    auto live = run_captured({"live"});
    EXPECT_EQ(live.rc, 0);
    EXPECT_TRUE(live.out.starts_with("Live agent subcommands\n"));
    EXPECT_EQ(g_calls, 0);

    auto ran = run_captured({"live", "pick-spec"});
    EXPECT_EQ(ran.rc, 40 + 8);
    EXPECT_EQ(g_called, "PickSpec");
    EXPECT_EQ(ran.out + ran.err, "");
}

}  // namespace
}  // namespace quill::cli
