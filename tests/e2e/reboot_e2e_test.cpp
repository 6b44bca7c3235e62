// reboot through the real binary: a plain perch's listener is ended and its
// presence cleared; the calling session's perch is found without writing anything.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "common/roost.h"
#include "common/types.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/stream_process.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

// Adds nothing to test::FreshHome; the tests below inspect the paths its state() gives.
class RebootE2E : public test::FreshHome {};

TEST_F(RebootE2E, EndsAListenerClearsItsPresenceAndSaysHowToListenAgain) {
    test::StreamProcess carl({QUILL_BIN, "poll", "carl", "listen"});
    // Waits until carl's poll is registered, so reboot meets a live listener to end rather than a
    // bare perch.
    ASSERT_TRUE(test::eventually([] { return test::registered("carl"); }));
    const auto r = test::quill({"reboot", "carl"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The expected text embeds carl.pid(), so reboot must name the very process this test started.
    EXPECT_EQ(r.out, "ended the listener of carl (pid " + std::to_string(carl.pid()) +
                         ")\nrebooted carl: listen again with $QUILL poll carl listen\n");
    // Afterwards the listener has exited, carl is no longer registered and its ready file is gone,
    // yet its info file stays.
    EXPECT_TRUE(carl.wait());
    EXPECT_FALSE(test::registered("carl"));
    EXPECT_FALSE(fs::exists(state().ready_file("carl")));
    EXPECT_TRUE(fs::exists(state().info_file("carl")));
}

TEST_F(RebootE2E, FindsTheSessionsOwnPerchReadOnly) {
    auto info = InfoJson::make("dora", "listen", 0, "sess-1", PerchState::Listener, std::nullopt, std::nullopt);
    info.pid = 2147483646u;  // its listener is long gone
    fs::create_directories(state().perch("dora"));
    ASSERT_TRUE(write_info_file(state().info_file("dora"), info));
    // An empty ready file marks dora as present, and reboot is expected to remove it.
    test::spit(state().ready_file("dora"), "");
    // Snapshot of the info file's bytes, compared later to show reboot rewrote nothing.
    const auto before = test::slurp(state().info_file("dora"));

    // With no agent given, reboot must pick the perch whose info records session sess-1, taken
    // from QUILL_SESSION_ID.
    const auto r = test::quill({"reboot"}, {}, {{"QUILL_SESSION_ID", "sess-1"}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "rebooted dora: listen again with $QUILL poll dora listen\n");
    EXPECT_FALSE(fs::exists(state().ready_file("dora")));
    EXPECT_EQ(test::slurp(state().info_file("dora")), before);
    // No session cache appears in the roost, so finding the perch wrote nothing there.
    EXPECT_FALSE(fs::exists(state().roost() / ".session-cache"));

    // A session id that no perch records gives exit 1 and the message below.
    const auto none = test::quill({"reboot"}, {}, {{"QUILL_SESSION_ID", "other"}});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.err, "quill: no agent given and no active perch belongs to this session\n");
    // An id holding a path step is refused as invalid.
    const auto bad = test::quill({"reboot", "../x"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "quill: invalid agent id '../x'\n");
    // Only the message is checked for an unknown perch; its exit code is not asserted.
    const auto ghost = test::quill({"reboot", "ghost"});
    EXPECT_EQ(ghost.err, "quill: no perch 'ghost'\n");
}

}  // namespace
}  // namespace quill
