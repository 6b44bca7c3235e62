// scripts/install-plugin under the real host: a plain session (no plugin folder on
// the command line) runs the hooks from the plugin cache's version folder, so the
// shell's $QUILL names the cached executable; installing a higher version with the
// script again makes a running stream poll of the older one hand over to it. A lower
// version is refused, and goes in after an uninstall.
#include <signal.h>

#include <cstdlib>
#include <fstream>

#include "common/registry.h"
#include "common/roost.h"
#include "platform/env.h"
#include "realhost/host.h"
#include "realhost/pids.h"
#include "support/build_version.h"
#include "support/folder_snapshot.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"

namespace quill::realhost {
namespace {

using namespace std::chrono_literals;

class InstallScript : public RealHostTest {
protected:
    void SetUp() override {
        RealHostTest::SetUp();
        if (IsSkipped()) return;
        // A scratch Claude folder given the way a user moves it; the script and the
        // host both take it from the environment.
        set_env("CLAUDE_CONFIG_DIR", config().string());
        set_env("PATH", claude().parent_path().string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin"));
    }

    fs::path config() const { return root() / "claude-config"; }
    fs::path cache(const std::string& version) const {
        return config() / "plugins" / "cache" / "tessel" / "vey" / version;
    }

    // scripts/install-plugin with `args`, run in the project folder.
    test::RunResult install(std::vector<std::string> args) {
        args.insert(args.begin(), (fs::path(QUILL_SOURCE_DIR) / "scripts" / "install-plugin").string());
        return test::run(args, {}, {}, 3min, project());
    }

    std::string installed_line(const std::string& version, const fs::path& binary = QUILL_BIN) const {
        return "installed vey@tessel " + version + " (from " + binary.string() + ") into " + cache(version).string() +
               "\n";
    }

    // The model of every session here: asked to, it runs one command showing the
    // shell's $QUILL, then answers.
    void start_showing_model() {
        start_model(nlohmann::json::array({
            {{"when", "PRINT-QUILL"},
             {"tool", {{"name", "Bash"}, {"input", {{"command", "echo \"SHELL-QUILL=$QUILL.\""}, {"description", "show"}}}}}},
            {{"when", "SHELL-QUILL="}, {"reply", "SHOWN"}},
        }));
    }

    // A plain session, as a user starts one in any folder; what its shell's $QUILL was.
    std::string session_quill() {
        const auto r = host({"-p", "--allowed-tools", "Bash", "--", "PRINT-QUILL"});
        EXPECT_EQ(r.exit_code, 0) << describe(r);
        EXPECT_EQ(r.out, "SHOWN\n") << describe(r);
        const auto requests = model().requests();
        if (requests.empty()) return "<no model request>";
        const auto shown = shown_text(requests.back());
        const auto at = shown.rfind("SHELL-QUILL=");
        if (at == std::string::npos) return "<no command output in: " + shown + ">";
        const auto start = at + std::string("SHELL-QUILL=").size();
        return shown.substr(start, shown.find(".\n", start) - start);
    }
};

TEST_F(InstallScript, PlainSessionRunsTheCachedVersionAndAHigherInstallReachesARunningPoll) {
    start_showing_model();
    const std::string older = test::build_version(), newer = test::version_above_build();
    const auto first = install({"--version", older, "--binary", QUILL_BIN});
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_EQ(first.out, installed_line(older));
    EXPECT_EQ(first.err, "");
    const fs::path old_exe = cache(older) / "quill";
    EXPECT_EQ(session_quill(), old_exe.string());

    test::StreamProcess poll({old_exe.string(), "poll", "alice", "listen"});
    ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "alice") == std::uint32_t(poll.pid()); }, 60s))
        << poll.err();
    ASSERT_EQ(test::run({QUILL_BIN, "send", "alice", "bob"}, "before").exit_code, 0);
    EXPECT_EQ(poll.next_line(60s), "<EVENT type=\"msg\" from=\"bob\">before</EVENT>") << poll.err();

    const auto second = install({"--version", newer, "--binary", QUILL_BIN});
    ASSERT_EQ(second.exit_code, 0) << describe(second);
    EXPECT_EQ(second.out, installed_line(newer));
    const fs::path new_exe = cache(newer) / "quill";

    // The poll finds the higher version on its own; the process that takes over runs
    // the new executable and registers the perch as its own.
    const auto new_canonical = fs::canonical(new_exe);
    std::optional<std::uint32_t> successor;
    ASSERT_TRUE(test::eventually(
        [&] {
            successor = lookup_pid(state(), "alice");
            return successor && *successor != std::uint32_t(poll.pid()) && executable_of(*successor) == new_canonical;
        },
        90s))
        << "registered pid " << successor.value_or(0) << "\n" << poll.err();
    OwnedPid successor_guard(*successor);
    ASSERT_EQ(test::run({QUILL_BIN, "send", "alice", "bob"}, "after").exit_code, 0);
    EXPECT_EQ(poll.next_line(60s), "<EVENT type=\"msg\" from=\"bob\">after</EVENT>") << poll.err();

    // A new session starts with the new version.
    EXPECT_EQ(session_quill(), new_exe.string());

    EXPECT_TRUE(successor_guard.end());
    EXPECT_TRUE(poll.wait(60s).has_value()) << poll.err();
}

TEST_F(InstallScript, InstallsTheBuildsOwnVersionOnceAndRefusesAnotherBuildOfIt) {
    // Without --version the build says which version it is.
    const auto first = install({"--binary", QUILL_BIN});
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_EQ(first.out, installed_line(QUILL_VERSION));
    const fs::path exe = cache(QUILL_VERSION) / "quill";
    ASSERT_TRUE(fs::exists(exe));
    EXPECT_TRUE((fs::status(exe).permissions() & fs::perms::owner_exec) != fs::perms::none);
    EXPECT_TRUE(fs::exists(cache(QUILL_VERSION) / "hooks" / "hooks.json"));
    const auto manifest =
        nlohmann::json::parse(test::slurp(cache(QUILL_VERSION) / ".claude-plugin" / "plugin.json"), nullptr, false);
    EXPECT_EQ(manifest.value("name", ""), "vey");
    EXPECT_EQ(manifest.value("version", ""), QUILL_VERSION);

    // The same build again: it says what is installed and changes nothing.
    const auto unchanged = test::snapshot(config());
    const auto again = install({"--binary", QUILL_BIN});
    EXPECT_EQ(again.exit_code, 0) << describe(again);
    EXPECT_EQ(again.out, "vey@tessel " + test::build_version() + " is installed already from this build (" +
                             std::string(QUILL_BIN) + ") in " + cache(QUILL_VERSION).string() + "; nothing changed\n");
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(test::changes(unchanged, test::snapshot(config())), "");

    // Another build under the same version: Claude Code would keep its installed copy,
    // so the script must not claim to have installed it.
    const fs::path other = root() / "other" / "quill";
    fs::create_directories(other.parent_path());
    fs::copy_file(QUILL_BIN, other);
    std::ofstream(other, std::ios::app) << "another build";
    const auto before = test::slurp(exe);
    const auto refused = install({"--binary", other.string(), "--version", QUILL_VERSION});
    EXPECT_EQ(refused.exit_code, 1) << describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "install-plugin: vey " + std::string(QUILL_VERSION) +
                               " is installed already from another executable; install this build with a higher "
                               "--version\n");
    EXPECT_EQ(test::slurp(exe), before);
}

// Claude Code would take a lower version as an update, leaving running polls and
// wrappers on the higher one: the script refuses it, changing nothing, and says how to
// go back; done as it says, the lower version is installed.
TEST_F(InstallScript, ALowerVersionIsRefusedUntilTheHigherOneIsUninstalled) {
    const std::string own = test::build_version(), higher = test::version_above_build();
    const auto first = install({"--version", higher, "--binary", QUILL_BIN});
    ASSERT_EQ(first.exit_code, 0) << describe(first);
    EXPECT_EQ(first.out, installed_line(higher));

    const auto before = test::snapshot(config());
    const auto refused = install({"--binary", QUILL_BIN});
    EXPECT_EQ(refused.exit_code, 1) << describe(refused);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "install-plugin: vey " + higher + " is installed, higher than " + own + "; to go back to " +
                               own + ", run 'claude plugin uninstall vey@tessel', then this script again\n");
    EXPECT_EQ(test::changes(before, test::snapshot(config())), "");

    const auto uninstalled = host({"plugin", "uninstall", "vey@tessel"});
    ASSERT_EQ(uninstalled.exit_code, 0) << describe(uninstalled);
    const auto back = install({"--binary", QUILL_BIN});
    ASSERT_EQ(back.exit_code, 0) << describe(back);
    EXPECT_EQ(back.out, installed_line(own));
    const auto manifest = nlohmann::json::parse(test::slurp(config() / "plugins" / "installed_plugins.json"), nullptr,
                                                false);
    EXPECT_EQ(manifest["plugins"]["vey@tessel"][0]["installPath"], cache(own).string()) << manifest.dump();
}

}  // namespace
}  // namespace quill::realhost
