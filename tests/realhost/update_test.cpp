// An update through the real host's own plugin commands: a local marketplace,
// `claude plugin install`, then `claude plugin update` to a newer version. The
// program finds the newer executable through the host's installed-plugins
// manifest, a streaming poll of the old version hands over to it without losing
// or doubling a message, and the old version's next session start moves the
// session to it.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <thread>

#include "common/handoff.h"
#include "common/registry.h"
#include "common/roost.h"
#include "realhost/host.h"
#include "realhost/pids.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"

namespace quill::realhost {
namespace {

using namespace std::chrono_literals;

class UpdateThroughHost : public RealHostTest {
protected:
    nlohmann::json manifest(const fs::path& config) const {
        return nlohmann::json::parse(test::slurp(config / "plugins" / "installed_plugins.json"), nullptr, false);
    }
};

std::uint64_t inode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
}

// What the wrapper's inner poll does when a newer version is installed: it leaves
// the hand-over to the wrapper. A quick probe of what the program finds through the
// host's manifest.
test::RunResult inner_poll_probe(const fs::path& exe) {
    return test::run({exe.string(), "poll", "probe-psyche", "listen", "--psyche", "--pulse-interval", "1", "--once"},
                     {}, {{"QUILL_UNDER_WRAPPER", "1"}}, 60s);
}

TEST_F(UpdateThroughHost, StreamPollHandsOverToTheUpdateWithoutLosingOrDoublingAMessage) {
    ASSERT_NO_FATAL_FAILURE(install_plugin("1.10.5"));
    const fs::path old_dir = plugin_cache() / "1.10.5";
    const fs::path new_dir = plugin_cache() / "1.10.6";
    const fs::path old_exe = old_dir / "quill";
    ASSERT_TRUE(fs::exists(old_exe));
    EXPECT_EQ(manifest(home() / ".claude")["plugins"]["vey@tessel"][0]["installPath"], old_dir.string());
    // Only one version installed: the running executable is the installed one.
    EXPECT_EQ(inner_poll_probe(old_exe).exit_code, 0);

    test::StreamProcess poll({old_exe.string(), "poll", "alice", "listen"});
    ASSERT_TRUE(test::eventually([&] { return lookup_pid(state(), "alice") == std::uint32_t(poll.pid()); }, 60s))
        << poll.err();

    // What the poll printed. It is read while the test waits: a poll whose reader
    // stops reading blocks on its full output pipe and never gets to look for a
    // newer version.
    std::map<std::string, int> printed;
    const std::string end_line = "<EVENT type=\"msg\" from=\"bob\">end</EVENT>";
    bool ended = false;
    const auto drain = [&] {
        while (!ended) {
            const auto line = poll.next_line(10ms);
            if (!line) return;
            if (*line == end_line) ended = true;
            else ++printed[*line];
        }
    };

    // One sender, messages numbered, the whole time the host updates the plugin and
    // the poll hands over.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::string send_failure;
    // The bound only keeps a runaway test finite: the sender must still be sending
    // when the hand-over comes, whenever that is.
    std::thread sender([&] {
        while (!stop && sent < 100000) {
            const auto r = test::run({QUILL_BIN, "send", "alice", "bob"}, "m" + std::to_string(sent + 1), {}, 60s);
            if (r.exit_code != 0) {
                send_failure = r.err;
                return;
            }
            ++sent;
        }
    });
    struct Join {
        std::thread& t;
        std::atomic<bool>& stop;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{sender, stop};

    ASSERT_NO_FATAL_FAILURE(update_plugin("1.10.6"));
    const auto installed = manifest(home() / ".claude")["plugins"]["vey@tessel"];
    ASSERT_TRUE(installed.is_array() && !installed.empty()) << installed.dump();
    EXPECT_EQ(installed[0]["installPath"], new_dir.string());
    EXPECT_EQ(installed[0]["version"], "1.10.6");
    EXPECT_TRUE(fs::exists(old_dir / ".orphaned_at"));
    EXPECT_TRUE(fs::exists(old_exe)) << "the old executable stays while its processes run";
    ASSERT_TRUE(fs::exists(new_dir / "quill"));

    const auto probe = inner_poll_probe(old_exe);
    EXPECT_EQ(probe.exit_code, 2) << describe(probe);
    EXPECT_EQ(probe.out, "");
    EXPECT_EQ(probe.err, "HANDOFF_DEFER:probe-psyche\n");

    // The poll looks for a newer version every few seconds; the one that takes over
    // runs the new executable and registers the perch as its own.
    const auto new_exe = fs::canonical(new_dir / "quill");
    std::optional<std::uint32_t> successor;
    ASSERT_TRUE(test::eventually(
        [&] {
            drain();
            successor = lookup_pid(state(), "alice");
            return successor && *successor != std::uint32_t(poll.pid()) && executable_of(*successor) == new_exe;
        },
        90s))
        << "registered pid " << successor.value_or(0) << "\n" << poll.err();
    OwnedPid successor_guard(*successor);

    const int at_handover = sent;
    ASSERT_TRUE(test::eventually(
        [&] {
            drain();
            return sent >= at_handover + 20 || !send_failure.empty();
        },
        120s));
    stop = true;
    sender.join();
    ASSERT_EQ(send_failure, "");
    ASSERT_EQ(test::run({QUILL_BIN, "send", "alice", "bob"}, "end").exit_code, 0);

    while (!ended) {
        const auto line = poll.next_line(60s);
        ASSERT_TRUE(line) << "poll stopped printing after " << printed.size() << " of " << sent.load() << " messages\n"
                          << poll.err();
        if (*line == end_line) break;
        ++printed[*line];
    }
    EXPECT_EQ(printed.size(), std::size_t(sent.load()));
    for (int i = 1; i <= sent; ++i) {
        const auto line = "<EVENT type=\"msg\" from=\"bob\">m" + std::to_string(i) + "</EVENT>";
        EXPECT_EQ(printed[line], 1) << line;
    }
    EXPECT_GT(at_handover, 0) << "no message was sent before the hand-over";

    // Ending the successor ends the old poll that waits for it, with its status.
    successor_guard.end();
    EXPECT_EQ(poll.wait(60s), 128 + SIGTERM) << poll.err();

    // A session whose hooks still come from the old folder (the host lets a plugin
    // folder given on the command line stand in for the installed one of that
    // name): its SessionStart moves the session's shell to the newer executable,
    // never to a newer folder the host marked for removal, and backfills the old
    // folder.
    const fs::path doomed = plugin_cache() / "1.11.0";
    make_plugin(doomed, "1.11.0");
    test::spit(doomed / ".orphaned_at", "1765700000000");
    const auto old_inode = inode_of(old_exe);
    start_model(nlohmann::json::array({
        {{"when", "SHOW"},
         {"tool", {{"name", "Bash"}, {"input", {{"command", "echo \"SHELL-QUILL=$QUILL\""}, {"description", "show"}}}}},
         {"once", true}},
        {{"when", "SHELL-QUILL="}, {"reply", "SHOWN"}},
    }));
    const auto session = host({"-p", "--plugin-dir", old_dir.string(), "--allowed-tools", "Bash", "--", "SHOW"});
    ASSERT_EQ(session.exit_code, 0) << describe(session);
    const auto requests = model().requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(shown_text(requests[1]).find("SHELL-QUILL=" + (new_dir / "quill").string() + "\n"), std::string::npos)
        << shown_text(requests[1]);
    EXPECT_NE(inode_of(old_exe), old_inode) << "the old folder's executable was not backfilled";
    EXPECT_TRUE(fs::exists(old_dir / "hooks" / "hooks.json"));
}

// A version one patch above the build's own: the build's executable hands over to it.
std::string newer_than_build() {
    const auto own = handoff::parse_version(QUILL_VERSION);
    if (!own) return "0.0.0";
    return std::to_string((*own)[0]) + "." + std::to_string((*own)[1]) + "." + std::to_string((*own)[2] + 1);
}

// With CLAUDE_CONFIG_DIR set, the host keeps its plugin cache and manifest in that
// folder instead of the home folder's .claude; the program looks there too.
TEST_F(UpdateThroughHost, ConfigFolderMovesTheManifestForHostAndProgramAlike) {
    const fs::path config = root() / "config";
    set_env("CLAUDE_CONFIG_DIR", config.string());
    const std::string newer = newer_than_build();
    ASSERT_NO_FATAL_FAILURE(install_plugin(newer));
    const fs::path installed = config / "plugins" / "cache" / "tessel" / "vey" / newer;
    EXPECT_EQ(manifest(config)["plugins"]["vey@tessel"][0]["installPath"], installed.string());
    EXPECT_TRUE(fs::exists(installed / "quill"));
    EXPECT_FALSE(fs::exists(home() / ".claude" / "plugins" / "installed_plugins.json"));

    // The build's own executable is not the installed one, and older: it finds the
    // installed copy through the moved manifest, and nothing without it.
    const auto found = inner_poll_probe(QUILL_BIN);
    EXPECT_EQ(found.exit_code, 2) << describe(found);
    EXPECT_EQ(found.err, "HANDOFF_DEFER:probe-psyche\n");
    set_env("CLAUDE_CONFIG_DIR", std::nullopt);
    const auto home_only = inner_poll_probe(QUILL_BIN);
    EXPECT_EQ(home_only.exit_code, 0) << describe(home_only);
}

}  // namespace
}  // namespace quill::realhost
