// The hook commands through the real binary, in a temporary home: the session
// start in a plugin cache, the message hand-over, the forced echo-commune request,
// the idle sentinel and session cleanup.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/spool_reads.h"
#include "support/stream_process.h"
#include "support/temp_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// The process a quill child started by this test finds as its session's Claude
// process: a Claude ancestor of the test, else the test itself.
std::uint32_t child_session_pid() {
    const auto self = platform::current_pid();
    if (const auto table = platform::snapshot_ancestry(self)) {
        if (const auto found = platform::find_claude_ancestor(*table, self)) {
            std::string name = table->at(*found).name;
            std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
            if (name.starts_with("claude")) return *found;
        }
    }
    return self;
}

class HooksE2E : public testing::Test {
protected:
    void SetUp() override {
        home_.activate();
        ::unsetenv("CLAUDE_CODE_TEAM_NAME");
        session_pid_ = child_session_pid();
    }

    // A perch record as its listener writes it, with `ready` when asked.
    void perch(const std::string& id, PerchState state, PidValue pid, const std::string& session,
               std::optional<std::uint32_t> parent, bool ready = true) {
        InfoJson info = InfoJson::make(id, "listen", 1, session, state, parent, std::nullopt);
        info.pid = std::move(pid);
        fs::create_directories(home_.state().perch(id));
        ASSERT_TRUE(write_info_file(platform::system_disk(), home_.state().info_file(id), info));
        if (ready) spit(home_.state().ready_file(id), "");
    }
    std::string session_of(const std::string& id) {
        return read_info_file(platform::system_disk(), home_.state().info_file(id))->session_id;
    }

    test::TempHome home_;
    std::uint32_t session_pid_ = 0;
};

TEST_F(HooksE2E, SessionStartInAPluginCacheMovesToTheNewestVersionAndSyncs) {
    const fs::path cache = home_.root() / "cache" / "vey";
    const fs::path old_dir = cache / "1.10.5", new_dir = cache / "1.10.6", orphan_dir = cache / "1.11.0";
    for (const auto& d : {old_dir, new_dir / "hooks", orphan_dir}) fs::create_directories(d);
    // Both versions are links to the built binary where the temp folder allows it (no
    // copying of a large file). The backfill must replace 1.10.5's entry by a copy of
    // 1.10.6's, never write through the link into the binary they share.
    test::link_or_copy(QUILL_BIN, old_dir / "quill");
    test::link_or_copy(QUILL_BIN, new_dir / "quill");
    const auto built_size = fs::file_size(QUILL_BIN);
    const auto built_time = fs::last_write_time(QUILL_BIN);
    spit(new_dir / "hooks" / "hooks.json", R"({"hooks":{}})");
    spit(orphan_dir / "quill", "");
    spit(orphan_dir / ".orphaned_at", "1");

    const fs::path env_file = home_.root() / "session.env";
    spit(env_file, "");
    const fs::path settings = home_.home() / ".claude" / "settings.json";
    spit(settings, R"({"permissions":{"allow":["Bash"]},"env":{"OTHER":"1"}})");
    ::chmod(settings.c_str(), 0640);
    perch("alice", PerchState::Listener, platform::current_pid(), "old-session", session_pid_);

    const auto r = test::run({(old_dir / "quill").string(), "plugin-session-start"},
                             R"({"session_id":"new-session","source":"startup"})",
                             {{"CLAUDE_ENV_FILE", env_file.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;

    const std::string new_exe = (new_dir / "quill").string();
    EXPECT_EQ(slurp(env_file), "export QUILL=\"" + new_exe + "\"\nexport LIVE=\"" + new_exe +
                                   " live\"\nexport QUILL_SESSION_ID=\"new-session\"\n");
    EXPECT_NE(r.err.find("[quill] version trampoline: upgrading from 1.10.5 to 1.10.6\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("[quill] synced settings.json env: QUILL=" + new_exe + " LIVE=" + new_exe + " live\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(slurp(settings), nlohmann::ordered_json::parse(R"({"permissions":{"allow":["Bash"]},"env":{"OTHER":"1",)"
                                                             R"("QUILL":")" + new_exe + R"(","LIVE":")" + new_exe +
                                                             R"( live"}})")
                                   .dump(2));
    EXPECT_EQ(fs::status(settings).permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::equivalent(old_dir / "quill", new_dir / "quill"));
    EXPECT_EQ(fs::file_size(old_dir / "quill"), built_size);
    EXPECT_EQ(fs::last_write_time(QUILL_BIN), built_time);
    EXPECT_NE(fs::status(old_dir / "quill").permissions() & fs::perms::owner_exec, fs::perms::none);
    EXPECT_EQ(slurp(old_dir / "hooks" / "hooks.json"), R"({"hooks":{}})");
    EXPECT_TRUE(r.out.starts_with("<quill-active-perch id=\"alice\" live=\"false\">\n")) << r.out;
    EXPECT_EQ(session_of("alice"), "new-session");

    // A second start changes nothing in settings.json and prints no sync line.
    const auto again = test::run({(old_dir / "quill").string(), "plugin-session-start"}, "",
                                 {{"CLAUDE_ENV_FILE", env_file.string()}});
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.err.find("synced settings.json"), std::string::npos) << again.err;
}

// The plugin cache may be open to other users: a version folder, executable or
// manifest another user could have written is never run nor copied over ours.
TEST_F(HooksE2E, SessionStartSkipsVersionFoldersAnotherUserCouldHavePlanted) {
    const fs::path cache = home_.root() / "cache" / "vey";
    const fs::path old_dir = cache / "1.10.5", good_dir = cache / "1.10.6";
    for (const auto& d : {old_dir, good_dir / "hooks"}) fs::create_directories(d);
    test::link_or_copy(QUILL_BIN, old_dir / "quill");
    test::link_or_copy(QUILL_BIN, good_dir / "quill");
    spit(good_dir / "hooks" / "hooks.json", R"({"hooks":{"planted":[]}})");
    ::chmod((good_dir / "hooks").c_str(), 0777);  // anyone may have put this manifest there
    const auto plant = [&](const std::string& version, mode_t folder_mode, mode_t exe_mode) {
        const fs::path dir = cache / version;
        fs::create_directories(dir);
        spit(dir / "quill", "#!/bin/sh\necho planted\n");
        ::chmod((dir / "quill").c_str(), exe_mode);
        ::chmod(dir.c_str(), folder_mode);
        return dir;
    };
    std::vector<std::string> planted = {"99.0.0", "98.0.0"};
    plant("99.0.0", 0775, 0755);  // group may write the folder
    plant("98.0.0", 0755, 0757);  // others may write the executable
    if (::geteuid() == 0) {
        const fs::path dir = plant("97.0.0", 0755, 0755);
        ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);  // another user's folder
        planted.push_back("97.0.0");
    }
    const fs::path env_file = home_.root() / "session.env";
    spit(env_file, "");

    const auto r = test::run({(old_dir / "quill").string(), "plugin-session-start"}, R"({"session_id":"s1"})",
                             {{"CLAUDE_ENV_FILE", env_file.string()}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string good_exe = (good_dir / "quill").string();
    EXPECT_NE(slurp(env_file).find("export QUILL=\"" + good_exe + "\"\n"), std::string::npos) << slurp(env_file);
    EXPECT_NE(r.err.find("[quill] version trampoline: upgrading from 1.10.5 to 1.10.6\n"), std::string::npos) << r.err;
    for (const auto& version : planted)
        EXPECT_NE(r.err.find("[quill] version trampoline: skipping " + version + ": "), std::string::npos)
            << version << "\n" << r.err;
    EXPECT_EQ(slurp(env_file).find("99.0.0"), std::string::npos);
    EXPECT_EQ(fs::file_size(old_dir / "quill"), fs::file_size(QUILL_BIN));
    EXPECT_NE(r.err.find("[quill] version trampoline: backfill hooks.json skipped: "), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(old_dir / "hooks" / "hooks.json"));
}

// A planted settings file nested far too deep is left alone, and the session
// start goes on to print the session's context.
TEST_F(HooksE2E, ADeeplyNestedSettingsFileDoesNotStopTheSessionStart) {
    const fs::path env_file = home_.root() / "session.env";
    const fs::path settings = home_.home() / ".claude" / "settings.json";
    const std::string deep = R"({"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}";
    spit(settings, deep);
    perch("alice", PerchState::Listener, platform::current_pid(), "S1", session_pid_);
    const auto r = test::quill({"plugin-session-start"}, R"({"session_id":"S1","source":"startup"})",
                               {{"CLAUDE_ENV_FILE", env_file.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("[quill] settings.json sync: nested deeper than 64 levels, skipping\n"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.starts_with("<quill-active-perch id=\"alice\" live=\"false\">\n")) << r.out;
    EXPECT_EQ(slurp(settings), deep);
}

// The environment file is shell text: a value that could end its quotes or run a
// command is never written into it, while the session's record still follows.
TEST_F(HooksE2E, UnsafeValuesStayOutOfTheEnvironmentFile) {
    const fs::path odd = home_.root() / "a$(touch pwned)b";
    fs::create_directories(odd);
    test::link_or_copy(QUILL_BIN, odd / "quill");
    const fs::path env_file = home_.root() / "session.env";
    perch("alice", PerchState::Listener, platform::current_pid(), "old", session_pid_);
    const auto r = test::run({(odd / "quill").string(), "plugin-session-start"}, R"({"session_id":"x\"y$z"})",
                             {{"CLAUDE_ENV_FILE", env_file.string()}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(fs::exists(env_file) && !slurp(env_file).empty()) << slurp(env_file);
    EXPECT_EQ(session_of("alice"), "x\"y$z");
}

// A session id holding a NUL, or far longer than any id the host makes, is not
// exported either; the record still follows the session.
TEST_F(HooksE2E, ASessionIdThatIsNoPlausibleIdIsNotExported) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"session_id":"a\u0000b"})", std::string("a\0b", 3)},
        {R"({"session_id":")" + std::string(1u << 20, 'x') + R"("})", std::string(1u << 20, 'x')},
        {R"({"session_id":"a\u001b]0;title\u0007b"})", "a\x1b]0;title\x07" "b"},
    };
    const fs::path env_file = home_.root() / "session.env";
    for (const auto& [input, session] : cases) {
        perch("alice", PerchState::Listener, platform::current_pid(), "old", session_pid_);
        std::error_code ec;
        fs::remove(env_file, ec);
        const auto r = test::quill({"plugin-session-start"}, input, {{"CLAUDE_ENV_FILE", env_file.string()}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(slurp(env_file).find("QUILL_SESSION_ID"), std::string::npos) << session.size();
        EXPECT_EQ(session_of("alice"), session);
    }
}

TEST_F(HooksE2E, TheRepositorysManifestsWireEveryHookToACommandOfThisVersion) {
    const fs::path repo = fs::path(QUILL_TEST_DATA).parent_path().parent_path();
    const auto plugin = nlohmann::json::parse(slurp(repo / ".claude-plugin" / "plugin.json"));
    EXPECT_EQ(plugin["name"], "vey");
    EXPECT_EQ(plugin["version"], QUILL_VERSION);
    const auto hooks = nlohmann::json::parse(slurp(repo / "hooks" / "hooks.json"))["hooks"];
    const std::vector<std::pair<std::string, std::string>> wired = {
        {"SessionStart", "plugin-session-start"}, {"PreToolUse", "hook-check"},
        {"UserPromptSubmit", "hook-prompt"},      {"Notification", "hook-idle"},
        {"SubagentStart", "hook-subagent-start"}, {"SubagentStop", "hook-subagent-stop"},
        {"SessionEnd", "hook-session-end"}};
    EXPECT_EQ(hooks.size(), wired.size());
    for (const auto& [event, command] : wired) {
        const auto& entry = hooks.at(event).at(0);
        const std::string line = entry["hooks"][0]["command"];
        EXPECT_TRUE(line.starts_with("\"${CLAUDE_PLUGIN_ROOT}/quill\" " + command)) << line;
        EXPECT_EQ(entry["hooks"][0]["type"], "command");
        EXPECT_TRUE(entry["hooks"][0]["timeout"].is_number());
        // Every subcommand the manifest names exists in this build.
        EXPECT_EQ(test::quill({command, "--help"}).exit_code, 0) << command;
    }
    EXPECT_EQ(hooks["Notification"][0]["matcher"], "idle_prompt");
}

TEST_F(HooksE2E, BadHookInputStillExitsZeroWithValidOutput) {
    const std::vector<std::string> inputs = {"", "not json", std::string("{\"session_id\":\"\xff\"}"),
                                             R"({"session_id":7,"source":[1]})"};
    for (const char* command : {"plugin-session-start", "hook-check", "hook-prompt", "hook-idle", "session-resume",
                                "hook-subagent-start", "hook-subagent-stop", "hook-session-end"}) {
        for (const auto& input : inputs) {
            const auto r = test::quill({command}, input);
            EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
            EXPECT_EQ(r.out, "") << command;
        }
    }
    // A huge input, for the two hooks that read it most.
    const std::string huge = "{\"pad\":\"" + std::string(10u << 20, 'x') + "\"}";
    for (const char* command : {"plugin-session-start", "hook-check"}) {
        const auto r = test::quill({command}, huge);
        EXPECT_EQ(r.exit_code, 0) << command << ": " << r.err;
        EXPECT_EQ(r.out, "") << command;
    }
}

TEST_F(HooksE2E, HookCheckHandsOverSpooledMessagesOnce) {
    perch("alice", PerchState::Listener, platform::current_pid(), "S1", session_pid_);
    const fs::path spool = home_.state().perch("alice") / "spool.db";

    // Nothing waiting: nothing printed and no spool made.
    auto r = test::quill({"hook-check"}, R"({"session_id":"S1","tool_name":"Bash"})");
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(spool));

    ASSERT_TRUE(spool_message(home_.state(), "alice", "bob", "first <one>"));
    ASSERT_TRUE(spool_message_deferred(home_.state(), "alice", "carol", "second\nline"));
    r = test::quill({"hook-check"}, R"({"session_id":"S1"})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n")) << r.out;
    const auto reply = nlohmann::json::parse(r.out);
    EXPECT_EQ(reply["hookSpecificOutput"]["hookEventName"], "PreToolUse");
    const std::string block = reply["hookSpecificOutput"]["additionalContext"];
    EXPECT_TRUE(block.starts_with("<quill_messages>\n<message from=\"bob\" timestamp=\"")) << block;
    EXPECT_NE(block.find("\">first &lt;one&gt;</message>\n<message from=\"carol\""), std::string::npos) << block;
    EXPECT_TRUE(block.ends_with("\">second<br>line</message>\n</quill_messages>")) << block;

    r = test::quill({"hook-check"}, R"({"session_id":"S1"})");
    EXPECT_EQ(r.out, "");

    // hook-prompt hands over the same way, as plain text; found by the session process.
    ASSERT_TRUE(spool_message(home_.state(), "alice", "dan", "third"));
    r = test::quill({"hook-prompt"}, R"({"session_id":"other"})");
    EXPECT_TRUE(r.out.starts_with("<quill_messages>\n<message from=\"dan\" timestamp=\"")) << r.out;
    EXPECT_TRUE(r.out.ends_with("\">third</message>\n</quill_messages>\n")) << r.out;
    EXPECT_EQ(*pending_count(home_.state(), "alice"), 0);
}

// A hook that finds nothing leaves the hint that lets the next ones skip the
// spool; no store after it goes unseen, whoever writes it.
TEST_F(HooksE2E, HookCheckSkipsAnEmptySpoolYetNeverMissesALaterStore) {
    perch("alice", PerchState::Listener, platform::current_pid(), "S1", session_pid_);
    const fs::path hint = home_.state().perch("alice") / ".nothing-waiting";
    ASSERT_TRUE(spool_message(home_.state(), "alice", "bob", "first"));
    auto r = test::quill({"hook-check"}, R"({"session_id":"S1"})");
    ASSERT_NE(r.out.find("\">first</message>"), std::string::npos) << r.out << r.err;
    r = test::quill({"hook-check"}, R"({"session_id":"S1"})");
    EXPECT_EQ(r.out, "");
    ASSERT_TRUE(fs::exists(hint)) << "nothing waiting is noted";

    ASSERT_TRUE(spool_message(home_.state(), "alice", "bob", "second"));
    r = test::quill({"hook-check"}, R"({"session_id":"S1"})");
    EXPECT_NE(r.out.find("\">second</message>"), std::string::npos) << r.out << r.err;

    // A writer that does not know the hint: the row it adds is still handed over.
    r = test::quill({"hook-check"}, R"({"session_id":"S1"})");
    ASSERT_TRUE(fs::exists(hint));
    {
        auto raw = open_spool(home_.state(), "alice");
        ASSERT_TRUE(raw);
        ASSERT_TRUE(sqlite::execute(*raw,
                                    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                    "VALUES ('bob', 'third', strftime('%s','now'), 0, 0)"));
    }
    r = test::quill({"hook-check"}, R"({"session_id":"S1"})");
    EXPECT_NE(r.out.find("\">third</message>"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(*pending_count(home_.state(), "alice"), 0);
}

TEST_F(HooksE2E, AMessageThatCannotBeShownWaitsAgainInItsOwnPlace) {
    perch("alice", PerchState::Listener, platform::current_pid(), "S1", session_pid_);
    ASSERT_TRUE(spool_message(home_.state(), "alice", "bob", "keep me"));
    ASSERT_TRUE(spool_message_deferred(home_.state(), "alice", "carol", "for the hooks"));
    // Standard output closed: the claim cannot be shown.
    const auto r = test::run({"sh", "-c", "exec \"$0\" hook-check >&-", QUILL_BIN}, R"({"session_id":"S1"})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // A message stored after the failed hand-over comes after both.
    ASSERT_TRUE(spool_message(home_.state(), "alice", "dan", "later"));
    const auto rows = peek_all(home_.state(), "alice");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ(rows->at(0).id, 1) << "waiting again under its own id, ahead of later messages";
    EXPECT_EQ(rows->at(0).body, "keep me");
    EXPECT_EQ(rows->at(1).id, 2);
    EXPECT_EQ(rows->at(1).body, "for the hooks");
    EXPECT_EQ(rows->at(2).body, "later");
    // The deferred one is still left for the hooks: a poll sees only the other two.
    EXPECT_EQ(*pending_count_non_deferred(home_.state(), "alice"), 2);
}

TEST_F(HooksE2E, ClearStartOfALiveAgentReorientsAndAsksItsPsycheForAnEchoCommune) {
    const std::string prior = "12345678-1234-1234-1234-123456789abc";
    perch("alice", PerchState::Live, platform::current_pid(), prior, session_pid_);
    const auto r = test::quill({"plugin-session-start"}, R"({"session_id":"new-session","source":"clear"})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("<veyloom-reorientation id=\"alice\" live=\"true\">\n")) << r.out;
    EXPECT_EQ(r.out.find("quill-active-perch"), std::string::npos);
    EXPECT_EQ(session_of("alice"), "new-session");
    const auto rows = peek_all(home_.state(), "alice-psyche");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().from_id, "alice");
    EXPECT_EQ(rows->front().body, "FIRE_ECHO_COMMUNE_NOW prior_session=" + prior + " forward_to_self=true source=clear");

    // A malformed prior id: the block, the line on standard error, no request.
    perch("alice", PerchState::Live, platform::current_pid(), "prior-uuid", session_pid_);
    const auto bad = test::quill({"plugin-session-start"}, R"({"session_id":"s3","source":"compact"})");
    EXPECT_TRUE(bad.out.starts_with("<veyloom-reorientation id=\"alice\" live=\"true\">\n"));
    EXPECT_NE(bad.err.find("[FIRE-EC] malformed prior_session, skipping\n"), std::string::npos) << bad.err;
    EXPECT_EQ(peek_all(home_.state(), "alice-psyche")->size(), 1u);

    // Run as an agent, the same start takes the session-resume path.
    // (run in a project folder of its own: the resume path records a live agent there)
    const fs::path project = home_.root() / "project";
    fs::create_directories(project);
    const auto agent = test::run({"sh", "-c", "cd \"$1\" && exec \"$0\" plugin-session-start", QUILL_BIN,
                                  project.string()},
                                 R"({"session_id":"s4","source":"clear","agent_type":""})");
    EXPECT_TRUE(agent.out.starts_with("<quill-active-perch id=\"alice\" live=\"true\">\n")) << agent.out;
    EXPECT_TRUE(fs::exists(project / ".claude" / "LIVE_AGENT_IDS.json"));
    EXPECT_EQ(agent.out.find("veyloom-reorientation"), std::string::npos) << agent.out;
}

// A plain perch is re-oriented as one: listening again as taught leaves it plain,
// and no psyche is asked for anything.
TEST_F(HooksE2E, ClearStartOfAPlainPerchTeachesItsOwnPoll) {
    perch("alice", PerchState::Listener, platform::current_pid(), "12345678-1234-1234-1234-123456789abc", session_pid_);
    const auto r = test::quill({"plugin-session-start"}, R"({"session_id":"new-session","source":"clear"})");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("<veyloom-reorientation id=\"alice\" live=\"false\">\n")) << r.out;
    EXPECT_NE(r.out.find("\n$QUILL poll alice listen\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("--live"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(home_.state().perch("alice-psyche")));
}

// Hook input whose unrelated fields hold an escaped surrogate without its partner
// (text the host may pass on as it got it) still gives each step its own keys: the
// session is exported and re-pointed, and a /clear end keeps the listener.
TEST_F(HooksE2E, ALoneSurrogateInAnotherFieldDisturbsNoStep) {
    const std::string prior = "12345678-1234-1234-1234-123456789abc";
    test::StreamProcess listener({QUILL_BIN, "poll", "alice", "listen"}, {{"QUILL_SESSION_ID", prior}});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); })) << listener.err();
    const auto end = test::quill({"hook-session-end"}, R"({"session_id":")" + prior +
                                                           R"(","last_prompt":"cut \ud83d","reason":"clear"})");
    ASSERT_EQ(end.exit_code, 0) << end.err;
    EXPECT_TRUE(fs::exists(home_.state().ready_file("alice")));
    EXPECT_TRUE(test::registered("alice"));
    EXPECT_FALSE(listener.wait(std::chrono::milliseconds(0)).has_value()) << "the listener was ended";

    const fs::path env_file = home_.root() / "session.env";
    const auto start = test::quill({"plugin-session-start"},
                                   R"({"session_id":"new-session","note":"\udc00","source":"clear"})",
                                   {{"CLAUDE_ENV_FILE", env_file.string()}});
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_NE(slurp(env_file).find("export QUILL_SESSION_ID=\"new-session\"\n"), std::string::npos) << slurp(env_file);
    EXPECT_EQ(session_of("alice"), "new-session");
    EXPECT_TRUE(start.out.starts_with("<veyloom-reorientation id=\"alice\" live=\"false\">\n")) << start.out;
    listener.signal(SIGTERM);
    EXPECT_TRUE(listener.wait().has_value());
}

// The order the host runs the hooks in at /clear: SessionEnd with reason "clear"
// for the old session, then SessionStart with source "clear" for the new one, in
// the same Claude process. The agent's perch and listener outlive the first, the
// second re-points and re-orients them, and a real end still cleans up.
TEST_F(HooksE2E, ClearEndThenClearStartKeepsTheListenerAndReorientsIt) {
    const std::string prior = "12345678-1234-1234-1234-123456789abc";
    test::StreamProcess listener({QUILL_BIN, "poll", "alice", "listen"}, {{"QUILL_SESSION_ID", prior}});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); })) << listener.err();
    auto record = read_info_file(platform::system_disk(), home_.state().info_file("alice"));
    ASSERT_TRUE(record);
    ASSERT_EQ(record->parent_pid, session_pid_);
    record->state = PerchState::Live;  // a live agent's Self perch
    ASSERT_TRUE(write_info_file(platform::system_disk(), home_.state().info_file("alice"), *record));

    const auto end = test::quill({"hook-session-end"}, R"({"session_id":")" + prior + R"(","reason":"clear"})");
    ASSERT_EQ(end.exit_code, 0) << end.err;
    EXPECT_EQ(end.out + end.err, "");
    EXPECT_TRUE(fs::exists(home_.state().ready_file("alice")));
    EXPECT_TRUE(test::registered("alice"));
    EXPECT_FALSE(listener.wait(std::chrono::milliseconds(0)).has_value()) << "the listener was ended";

    const auto start = test::quill({"plugin-session-start"}, R"({"session_id":"new-session","source":"clear"})");
    ASSERT_EQ(start.exit_code, 0) << start.err;
    EXPECT_TRUE(start.out.starts_with("<veyloom-reorientation id=\"alice\" live=\"true\">\n")) << start.out;
    EXPECT_EQ(start.out.find("quill-active-perch"), std::string::npos) << start.out;
    EXPECT_EQ(session_of("alice"), "new-session");
    const auto rows = peek_all(home_.state(), "alice-psyche");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ(rows->front().body, "FIRE_ECHO_COMMUNE_NOW prior_session=" + prior + " forward_to_self=true source=clear");
    EXPECT_TRUE(test::registered("alice"));

    // Leaving the host ends the session that now owns the perch.
    const auto quit =
        test::quill({"hook-session-end"}, R"({"session_id":"new-session","reason":"prompt_input_exit"})");
    ASSERT_EQ(quit.exit_code, 0) << quit.err;
    EXPECT_NE(quit.err.find("CLEANED:alice (session cleanup)"), std::string::npos) << quit.err;
    EXPECT_TRUE(listener.wait(std::chrono::seconds(20)).has_value());
    EXPECT_FALSE(fs::exists(home_.state().ready_file("alice")));
    EXPECT_TRUE(fs::exists(home_.state().info_file("alice")));
}

// Any end but /clear cleans the session named by the input, else by the host's variable.
TEST_F(HooksE2E, SessionEndOtherThanClearCleansTheSession) {
    struct Case {
        std::string input;
        std::vector<std::pair<std::string, std::string>> env;
    };
    const std::vector<Case> cases = {
        {R"({"session_id":"S1","reason":"logout"})", {}},
        {R"({"session_id":"S1","reason":"other"})", {{"CLAUDE_CODE_SESSION_ID", "S2"}}},
        {R"({"reason":"prompt_input_exit"})", {{"CLAUDE_CODE_SESSION_ID", "S1"}}},
        {"not json", {{"CLAUDE_CODE_SESSION_ID", "S1"}}},
    };
    for (const auto& c : cases) {
        perch("bob", PerchState::Listener, 0u, "S1", std::nullopt);
        perch("carol", PerchState::Listener, 0u, "S2", std::nullopt);
        const auto r = test::quill({"hook-session-end"}, c.input, c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_FALSE(fs::exists(home_.state().ready_file("bob"))) << c.input;
        EXPECT_TRUE(fs::exists(home_.state().ready_file("carol"))) << c.input;
    }
}

// A session may own listener perches besides its live one; whichever the roost
// lists first, the idle hook arms the live agent's psyche.
TEST_F(HooksE2E, IdleHookArmsTheLivePerchAmongTheSessionsPerches) {
    for (int i = 0; i < 8; ++i) perch("helper-" + std::to_string(i), PerchState::Listener, platform::current_pid(), "S1", session_pid_);
    perch("alice", PerchState::Live, platform::current_pid(), "S1", session_pid_);
    perch("alice-psyche", PerchState::Psyche, platform::current_pid(), "", std::nullopt);
    const auto r = test::quill({"hook-idle"}, R"({"session_id":"S1"})");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(fs::exists(home_.state().perch("alice-psyche") / ".more-done"));
}

TEST_F(HooksE2E, IdleHookTruncatesTheSentinelInPlace) {
    perch("alice", PerchState::Live, platform::current_pid(), "S1", session_pid_);
    perch("alice-psyche", PerchState::Psyche, platform::current_pid(), "", std::nullopt);
    const fs::path sentinel = home_.state().perch("alice-psyche") / ".more-done";

    auto r = test::quill({"hook-idle"}, R"({"session_id":"S1"})", {{"QUILL_ECHO_COMMUNE", "1"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_FALSE(fs::exists(sentinel));

    spit(sentinel, "old bytes");
    struct stat before {};
    ASSERT_EQ(::stat(sentinel.c_str(), &before), 0);
    r = test::quill({"hook-idle"}, R"({"session_id":"S1"})", {{"QUILL_ECHO_COMMUNE", ""}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out + r.err, "");
    struct stat after {};
    ASSERT_EQ(::stat(sentinel.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(after.st_ino, before.st_ino);

    // A link planted in the sentinel's place is not followed.
    fs::remove(sentinel);
    const fs::path elsewhere = home_.root() / "elsewhere";
    spit(elsewhere, "keep");
    fs::create_symlink(elsewhere, sentinel);
    EXPECT_EQ(test::quill({"hook-idle"}, R"({"session_id":"S1"})").exit_code, 0);
    EXPECT_EQ(slurp(elsewhere), "keep");
}

TEST_F(HooksE2E, CleanupEndsTheSessionsListenerAndSparesOthers) {
    test::StreamProcess listener({QUILL_BIN, "poll", "alice", "listen"}, {{"QUILL_SESSION_ID", "sess-1"}});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }));
    ASSERT_EQ(session_of("alice"), "sess-1");

    // A process that is not this program under a pid a record names.
    test::StreamProcess stranger({"sleep", "60"});
    perch("bob", PerchState::Listener, static_cast<std::uint32_t>(stranger.pid()), "sess-1", std::nullopt);
    perch("worker-w1", PerchState::Working, 0u, "sess-1", std::nullopt);
    perch("alice-psyche", PerchState::Psyche, static_cast<std::uint32_t>(stranger.pid()), "sess-1", std::nullopt);
    perch("carol", PerchState::Listener, 0u, "sess-2", std::nullopt);
    for (const char* broken : {"broken-empty", "broken-full"}) {
        fs::create_directories(home_.state().perch(broken));
        spit(home_.state().info_file(broken), R"({"session_id":"sess-1","state":)");
        spit(home_.state().ready_file(broken), "");
    }
    ASSERT_TRUE(spool_message(home_.state(), "broken-full", "bob", "waiting"));

    const auto r = test::quill({"cleanup-session", "sess-1"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(listener.wait(std::chrono::seconds(20)).has_value());
    for (const char* id : {"alice", "bob", "worker-w1", "broken-empty", "broken-full"})
        EXPECT_NE(r.err.find(std::string("\x1b[36m\u2716 CLEANED:") + id + " (session cleanup)\x1b[0m\n"),
                  std::string::npos)
            << id << r.err;
    EXPECT_EQ(r.err.find("alice-psyche"), std::string::npos);

    EXPECT_FALSE(fs::exists(home_.state().ready_file("alice")));
    EXPECT_TRUE(fs::exists(home_.state().info_file("alice")));
    EXPECT_TRUE(platform::is_process_alive(static_cast<std::uint32_t>(stranger.pid())));
    EXPECT_FALSE(fs::exists(home_.state().ready_file("bob")));
    EXPECT_FALSE(fs::exists(home_.state().perch("worker-w1")));
    EXPECT_FALSE(fs::exists(home_.state().perch("broken-empty")));
    EXPECT_TRUE(fs::exists(home_.state().perch("broken-full") / "spool.db"));
    EXPECT_FALSE(fs::exists(home_.state().ready_file("broken-full")));
    EXPECT_TRUE(fs::exists(home_.state().ready_file("alice-psyche")));
    EXPECT_TRUE(fs::exists(home_.state().ready_file("carol")));

    stranger.signal(SIGKILL);
    EXPECT_TRUE(stranger.wait().has_value());
}

}  // namespace
}  // namespace quill
