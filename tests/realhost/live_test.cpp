// A live agent through the real host: `live start` runs the psyche wrapper, which
// creates the psyche's session with the real `claude`, feeds a message for the
// psyche to it through `--resume`, routes the REPLY marker of the model's answer
// back to the sender, and runs the final headless turn at signoff.
#include <cstdlib>

#include "common/state_dir.h"
#include "common/roost.h"
#include "live/wrapper/pid_file.h"
#include "realhost/host.h"
#include "realhost/pids.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"

namespace quill::realhost {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class LiveThroughHost : public RealHostTest {
protected:
    void SetUp() override {
        RealHostTest::SetUp();
        if (IsSkipped()) return;
        // The wrapper finds the real `claude` on the search path it inherits.
        const fs::path bin = root() / "bin";
        fs::create_directories(bin);
        fs::create_symlink(claude(), bin / "claude");
        const char* path = std::getenv("PATH");
        set_env("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
        fs::create_directories(project() / ".claude");
    }
    void TearDown() override {
        // A test that failed half-way leaves its wrapper to the live commands' own stop.
        if (!IsSkipped()) (void)test::quill({"live", "stop", "--all"});
        RealHostTest::TearDown();
    }

    // `<exe> <args>` from the project folder, as Self's shell runs it.
    test::RunResult in_project(const std::vector<std::string>& args, const fs::path& exe = QUILL_BIN) {
        std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project().string(), exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, {}, {}, 2min);
    }

    // The transcripts the host keeps, by session id.
    std::vector<fs::path> transcripts() const {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(home() / ".claude" / "projects", ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
            if (it->path().extension() == ".jsonl" && it->path().parent_path().filename() != "subagents")
                out.push_back(it->path());
        return out;
    }
};

TEST_F(LiveThroughHost, PsycheAnswersThroughTheRealHostItsReplyReachesTheSenderAndSignoffEndsIt) {
    start_model(json::array({
        {{"when", "PING-42"}, {"reply", "Noted.\n[[REPLY]]\nPONG-42 from the psyche\n[[/REPLY]]"}},
    }));
    const auto started = in_project({"live", "start", "alice", "--period", "600"});
    ASSERT_EQ(started.exit_code, 0) << describe(started);
    const auto pid = wrapper::read_wrapper_pid(state(), "alice");
    ASSERT_TRUE(pid);
    OwnedPid wrapper(*pid);

    // The psyche's session was created with its own id: the host keeps its transcript.
    const auto log = [this] { return test::slurp(state().psyches() / "alice.log"); };
    ASSERT_TRUE(test::eventually([&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 120s))
        << log();
    const auto found = transcripts();
    ASSERT_EQ(found.size(), 1u) << log();
    const std::string session = found[0].stem().string();
    const auto created = model().requests().size();
    ASSERT_GE(created, 1u);

    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }, 60s)) << bob.err();
    ASSERT_EQ(test::quill({"send", "alice-psyche", "bob"}, "PING-42 are you there?").exit_code, 0);
    EXPECT_EQ(bob.next_line(120s), "<EVENT type=\"msg\" from=\"alice-psyche\">PONG-42 from the psyche</EVENT>")
        << log();

    // The message reached the model in a turn of the same session, which carried
    // the session's first turn along.
    const auto requests = model().requests();
    ASSERT_GT(requests.size(), created);
    int shown_in = -1;
    for (std::size_t i = created; i < requests.size(); ++i)
        if (count(shown_text(requests[i]), "PING-42 are you there?") > 0) shown_in = static_cast<int>(i);
    ASSERT_GE(shown_in, 0);
    const auto& turn = requests[static_cast<std::size_t>(shown_in)];
    EXPECT_GE(turn["messages"].size(), 3u) << "the resumed turn lacks the session's earlier turns";
    EXPECT_EQ(transcripts().size(), 1u) << "the resumed turn started another session";
    EXPECT_GT(count(test::slurp(found[0]), "PING-42 are you there?"), 0u) << session;

    // Signoff: the psyche's last turn is a headless turn of the same session that
    // carries Self's final words, and then the wrapper ends.
    const auto before_signoff = model().requests().size();
    const auto signoff = in_project({"live", "signoff", "alice", "true", "-m", "FINAL-NOTE-9"});
    EXPECT_EQ(signoff.exit_code, 0) << describe(signoff);
    EXPECT_TRUE(test::eventually([&] { return !pid_alive(*pid); }, 120s)) << log();
    const auto after = model().requests();
    ASSERT_GT(after.size(), before_signoff) << log();
    const auto last = shown_text(after.back());
    EXPECT_GT(count(last, "FINAL-NOTE-9"), 0u) << last;
    EXPECT_GT(count(last, "PING-42 are you there?"), 0u) << "the final turn is not a turn of the psyche's session";
    EXPECT_EQ(transcripts().size(), 1u);
}

// The host updates the plugin while a wrapper of the old version runs: its inner
// poll leaves the hand-over to it, and the wrapper goes on as the new executable
// with the same psyche session.
TEST_F(LiveThroughHost, WrapperHandsOverToTheHostsUpdateKeepingItsSession) {
    ASSERT_NO_FATAL_FAILURE(install_plugin("1.10.5"));
    const fs::path old_exe = plugin_cache() / "1.10.5" / "quill";
    start_model(json::array({{{"when", "PING-7"}, {"reply", "[[REPLY]]PONG-7[[/REPLY]]"}}}));
    const auto started = in_project({"live", "start", "alice", "--period", "600"}, old_exe);
    ASSERT_EQ(started.exit_code, 0) << describe(started);
    const auto old_pid = wrapper::read_wrapper_pid(state(), "alice");
    ASSERT_TRUE(old_pid);
    OwnedPid old_wrapper(*old_pid);
    const auto log = [this] { return test::slurp(state().psyches() / "alice.log"); };
    ASSERT_TRUE(test::eventually([&] { return log().find("poll iteration 1 starting") != std::string::npos; }, 120s))
        << log();
    ASSERT_EQ(transcripts().size(), 1u);

    ASSERT_NO_FATAL_FAILURE(update_plugin("1.10.6"));
    const auto new_exe = fs::canonical(plugin_cache() / "1.10.6" / "quill");
    std::optional<std::uint32_t> new_pid;
    ASSERT_TRUE(test::eventually(
        [&] {
            new_pid = wrapper::read_wrapper_pid(state(), "alice");
            return new_pid && *new_pid != *old_pid && executable_of(*new_pid) == new_exe;
        },
        120s))
        << log();
    OwnedPid new_wrapper(*new_pid);
    EXPECT_TRUE(test::eventually([&] { return !pid_alive(*old_pid); }, 60s));
    EXPECT_TRUE(test::eventually(
        [&] { return log().find("HANDOFF: skipping init_session, rehydrated from wrapper-state.json") != std::string::npos; },
        60s))
        << log();

    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }, 60s)) << bob.err();
    ASSERT_EQ(test::quill({"send", "alice-psyche", "bob"}, "PING-7").exit_code, 0);
    EXPECT_EQ(bob.next_line(120s), "<EVENT type=\"msg\" from=\"alice-psyche\">PONG-7</EVENT>") << log();
    EXPECT_EQ(transcripts().size(), 1u) << "the new wrapper started another psyche session";

    EXPECT_EQ(test::quill({"live", "stop", "alice"}).exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return !pid_alive(*new_pid); }, 60s));
}

}  // namespace
}  // namespace quill::realhost
