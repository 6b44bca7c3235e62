#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/env.h"
#include "quill/poll_logic.h"
#include "support/temp_home.h"

namespace quill::poll {
namespace {

using namespace std::chrono_literals;

TEST(PollLogic, SplitDelivery) {
    struct Case {
        const char* text;
        bool frame;
        const char* sender;
        const char* body;
    };
    const Case cases[] = {
        {"__REPLY_TO__:bob\nhello\n", true, "bob", "hello"},
        {"hello\n", true, "", "hello"},
        {"hello\n\n", true, "", "hello\n"},  // only the frame's own newline goes
        {"__REPLY_TO__:bob\nhello", false, "bob", "hello"},
        {"hello\n", false, "", "hello\n"},  // a drained body keeps its newline
        {"__REPLY_TO__:bob\n\n", true, "bob", ""},
        {"__REPLY_TO__:bob", false, "bob", ""},
    };
    for (const auto& c : cases) {
        const auto d = split_delivery(c.text, c.frame);
        EXPECT_EQ(d.sender, c.sender) << c.text;
        EXPECT_EQ(d.body, c.body) << c.text;
    }
}

TEST(PollLogic, RenderDeliveryLine) {
    EXPECT_EQ(render_delivery_line({"bob", "word"}), R"(<EVENT type="msg" from="bob">word</EVENT>)");
    EXPECT_EQ(render_delivery_line({"a\"<b>", "x & y\n</EVENT>"}),
              R"(<EVENT type="msg" from="a&quot;&lt;b&gt;">x &amp; y<br>&lt;/EVENT&gt;</EVENT>)");
    const std::string echo = R"(<EVENT type="echo_commune" from="x" timestamp="t">hello</EVENT>)";
    EXPECT_EQ(render_delivery_line({"x", echo}), echo);
    EXPECT_EQ(render_delivery_line({"", "PULSE_TRIGGER (2026-05-13T07:42:25Z)"}), "PULSE_TRIGGER (2026-05-13T07:42:25Z)");
    EXPECT_EQ(render_delivery_line({"me", "TIMED PULSE (target=a; fired=b): hi"}),
              R"(<EVENT type="msg" from="me">TIMED PULSE (target=a; fired=b): hi</EVENT>)");
    EXPECT_EQ(render_delivery_line({"", ""}), R"(<EVENT type="msg" from=""></EVENT>)");
}

TEST(PollLogic, PulseTriggerLine) {
    const auto line = pulse_trigger_line();
    EXPECT_TRUE(line.starts_with("PULSE_TRIGGER (")) << line;
    EXPECT_TRUE(line.ends_with("Z)")) << line;
    EXPECT_EQ(line.size(), std::string("PULSE_TRIGGER (2026-05-13T07:42:25Z)").size());
}

TEST(PollLogic, ScanDropFiles) {
    const auto dir = test::make_temp_dir();
    EXPECT_TRUE(scan_drop_files(dir, "agent").empty());
    std::filesystem::create_directories(dir / ".claude");
    std::ofstream(dir / ".claude" / "agent-signoff.md");
    auto found = scan_drop_files(dir, "agent");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, "signoff");
    std::ofstream(dir / ".claude" / "agent-commune.md") << "body";
    found = scan_drop_files(dir, "agent");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].first, "commune");
    EXPECT_TRUE(found[0].second.ends_with("/.claude/agent-commune.md")) << found[0].second;
    EXPECT_EQ(found[0].second, std::filesystem::canonical(dir / ".claude" / "agent-commune.md").string());
    EXPECT_EQ(found[1].first, "signoff");
    EXPECT_TRUE(scan_drop_files(dir, "other").empty());
}

TEST(PollLogic, LoopDeadline) {
    using Clock = std::chrono::steady_clock;
    const auto near = [](Clock::time_point got, Clock::time_point want, std::chrono::milliseconds slack) {
        return got >= want - slack && got <= want + slack;
    };
    auto now = Clock::now();
    EXPECT_TRUE(near(compute_loop_deadline(1000, std::nullopt), now + 1000ms, 200ms));
    const std::int64_t epoch_now = std::chrono::duration_cast<std::chrono::seconds>(
                                       std::chrono::system_clock::now().time_since_epoch())
                                       .count();
    now = Clock::now();
    EXPECT_TRUE(near(compute_loop_deadline(500, epoch_now + 2), now + 500ms, 200ms));
    EXPECT_TRUE(near(compute_loop_deadline(5000, epoch_now), now, 500ms));
    EXPECT_TRUE(near(compute_loop_deadline(5000, epoch_now - 100), now, 500ms));
    // Huge timeouts and far alarms saturate instead of wrapping into the past.
    EXPECT_GT(compute_loop_deadline(UINT64_MAX, std::nullopt), Clock::now() + 24h);
    EXPECT_GT(compute_loop_deadline(UINT64_MAX, INT64_MAX), Clock::now() + 24h);
    EXPECT_EQ(saturating_add(Clock::time_point::max() - 1ms, 5ms), Clock::time_point::max());
}

TEST(PollLogic, HandoffChildIsPresenceOnly) {
    platform::unset_env("QUILL_HANDOFF_CHILD");
    EXPECT_FALSE(is_handoff_child());
    platform::set_env("QUILL_HANDOFF_CHILD", "");
    EXPECT_TRUE(is_handoff_child());
    platform::unset_env("QUILL_HANDOFF_CHILD");
}

}  // namespace
}  // namespace quill::poll
