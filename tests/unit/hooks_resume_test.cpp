// The session-resume context over a real roost: which perches a session is shown,
// in what order its blocks come, and the agent-id list a live perch touches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/roost.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "live/payload.h"
#include "platform/process.h"
#include "quill/hooks/resume_context.h"
#include "support/fresh_home.h"
#include "support/temp_home.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;

class ResumeRoost : public testing::Test {
protected:
    void SetUp() override {
        home_.activate();
        const auto parent = platform::get_parent_pid();
        if (!parent) GTEST_SKIP() << "no parent process to match";
        parent_ = *parent;
        project_ = home_.root() / "project";
        fs::create_directories(project_);
        saved_cwd_ = fs::current_path();
        fs::current_path(project_);
    }
    void TearDown() override {
        if (!saved_cwd_.empty()) fs::current_path(saved_cwd_);
    }

    // A perch as its listener leaves it: `ready` stands until the perch is stopped.
    void perch(const std::string& id, PerchState state, PidValue pid, std::optional<std::uint32_t> parent,
               bool ready = true) {
        InfoJson info = InfoJson::make(id, "listen", 1, "s", state, parent, std::nullopt);
        info.pid = std::move(pid);
        fs::create_directories(home_.state().perch(id));
        ASSERT_TRUE(write_info_file(platform::system_disk(), home_.state().info_file(id), info));
        if (ready) {
            ASSERT_TRUE(platform::system_disk().touch(home_.state().ready_file(id)));
        }
    }
    std::string inject() {
        testing::internal::CaptureStdout();
        inject_active_perch_context(home_.state());
        return testing::internal::GetCapturedStdout();
    }

    test::TempHome home_;
    std::uint32_t parent_ = 0;
    fs::path project_;
    fs::path saved_cwd_;
};

TEST_F(ResumeRoost, AListenerOfThisSessionGetsItsNoticeAndNoAgentList) {
    perch("alice", PerchState::Listener, platform::current_pid(), parent_);
    EXPECT_EQ(inject(), active_perch_notice("alice", false));
    EXPECT_FALSE(fs::exists(project_ / ".claude" / "LIVE_AGENT_IDS.json"));
}

TEST_F(ResumeRoost, ALivePerchWhoseListenerEndedGetsNoticeThenOrphanWarning) {
    perch("alice", PerchState::Live, std::string("BUSY"), parent_);
    EXPECT_EQ(inject(), active_perch_notice("alice", true) + orphan_warning("alice"));
    const std::string list = test::slurp(project_ / ".claude" / "LIVE_AGENT_IDS.json");
    EXPECT_NE(list.find("\"version\": 2"), std::string::npos) << list;
    EXPECT_NE(list.find("\"id\": \"alice\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"last_used\": \"\""), std::string::npos) << list;
}

TEST_F(ResumeRoost, ALivePerchWithAPsycheGetsItsContextBetweenNoticeAndWarning) {
    perch("alice", PerchState::Live, std::string("BUSY"), parent_);
    test::spit(live::context_file(home_.state(), "alice"), "# Alice\nremembers things\n\n## Pulse Log (gen 1)\nnoise\n");
    const auto payload = live::download_payload_for_injection(home_.state(), "alice");
    ASSERT_TRUE(payload);
    EXPECT_EQ(payload->find("noise"), std::string::npos);
    EXPECT_EQ(inject(), active_perch_notice("alice", true) + psyche_context_block("alice", *payload) +
                            orphan_warning("alice"));
}

// Killed while its session runs (the host ends a one-shot poll after minutes of
// quiet): the perch is still the session's, as every listing shows it, and the
// session is told how to listen again.
TEST_F(ResumeRoost, ALivePerchWhoseListenerWasKilledGetsNoticeThenOrphanWarning) {
    perch("alice", PerchState::Live, 0u, parent_);
    EXPECT_EQ(inject(), active_perch_notice("alice", true) + orphan_warning("alice"));
}

TEST_F(ResumeRoost, OtherPerchesAreNotShown) {
    // Stopped: `ready` gone, whatever the record's last word.
    perch("dead", PerchState::Listener, 0u, parent_, false);
    perch("stopped", PerchState::Live, std::string("BUSY"), parent_, false);
    perch("psy-psyche", PerchState::Psyche, platform::current_pid(), parent_);
    perch("sp", PerchState::Spine, platform::current_pid(), parent_);
    perch("job-w3", PerchState::Working, platform::current_pid(), parent_);
    perch("theirs", PerchState::Listener, platform::current_pid(), parent_ + 1);
    fs::create_directories(home_.state().perch("broken"));
    test::spit(home_.state().info_file("broken"), "{");
    EXPECT_EQ(inject(), "");
    // No session recorded: anyone's, while its listener is between polls.
    perch("anyones", PerchState::Listener, std::string("BUSY"), std::nullopt);
    EXPECT_EQ(inject(), active_perch_notice("anyones", false));
}

}  // namespace
}  // namespace quill::hooks
