/*
 * Checks the state directory and its helpers. It covers how StateDir::from_environment and
 * platform_default pick a root from VEY_HOME and then from platform variables, which folders are
 * made under that root, and where Claude's projects live. It also covers path encoding, the atomic
 * write, unique stamps and id validation. The Roost fixture saves each location variable before a
 * test and restores it afterward, because the tests change them for the whole process.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fresh_home.h"
#include "common/state_dir.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "platform/env.h"
#include "support/fixed_clock.h"
#include "support/temp_home.h"

namespace quill {
namespace {

using test::slurp;

// Tests here move the variables that locate the state directory; each puts them back.
class Roost : public testing::Test {
protected:
    // Records absence as nullopt, so TearDown can unset a variable that was never set rather than
    // setting it to an empty string.
    void SetUp() override {
        for (const char* name : kVars) saved_.emplace_back(name, platform::get_env(name));
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) platform::set_env(name, *value);
            else platform::unset_env(name);
        }
    }

private:
    // Every variable a test here sets or unsets must be in this list, or its change outlives that
    // test.
    static constexpr const char* kVars[] = {"VEY_HOME", "LOCALAPPDATA", "USERPROFILE",
                                            "XDG_DATA_HOME", "HOME", "CLAUDE_CONFIG_DIR"};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(Roost, VeyHomeIsTakenAsSetAndCreated) {
    // Two levels that do not exist yet: the root is created together with its parents.
    const fs::path h = test::make_temp_dir() / "not" / "yet";
    platform::set_env("VEY_HOME", h.string());
    const StateDir state = StateDir::from_environment();
    EXPECT_EQ(state.root(), h);
    EXPECT_TRUE(fs::is_directory(h));
    // Only the owner's bits may be set: the mask keeps all permission bits, and the result must
    // equal owner_all.
    EXPECT_EQ(fs::status(h).permissions() & fs::perms::all, fs::perms::owner_all);
    // Each subfolder is both returned at its fixed place under the root (psyches one level deeper,
    // in tracked) and created on disk.
    for (auto [got, want] : {std::pair{state.bin(), h / "bin"}, {state.roost(), h / "roost"},
                             {state.psyches(), h / "psyches" / "tracked"}, {state.status(), h / "status"},
                             {state.pulses(), h / "pulses"}}) {
        EXPECT_EQ(got, want);
        EXPECT_TRUE(fs::is_directory(want));
    }
}

// An empty VEY_HOME counts as unset. Each fallback is tried with the earlier ones unset:
// LOCALAPPDATA/vey, then USERPROFILE/AppData/Local/vey, then XDG_DATA_HOME/vey, then
// HOME/.local/share/vey, and with none of them a Stop.
TEST_F(Roost, FallbacksWhenVeyHomeIsEmpty) {
    const fs::path x = test::make_temp_dir();
    platform::set_env("VEY_HOME", "");
    platform::set_env("LOCALAPPDATA", x.string());
    EXPECT_EQ(StateDir::from_environment().root(), x / "vey");
    EXPECT_TRUE(fs::is_directory(x / "vey"));
    platform::unset_env("LOCALAPPDATA");
    platform::set_env("USERPROFILE", x.string());
    EXPECT_EQ(platform_default(), x / "AppData" / "Local" / "vey");
    platform::unset_env("USERPROFILE");
    platform::set_env("XDG_DATA_HOME", (x / "xdg").string());
    EXPECT_EQ(platform_default(), x / "xdg" / "vey");
    platform::unset_env("XDG_DATA_HOME");
    platform::set_env("HOME", (x / "h").string());
    EXPECT_EQ(platform_default(), x / "h" / ".local" / "share" / "vey");
    platform::unset_env("HOME");
    EXPECT_THROW(platform_default(), Stop);
}

// A plain file already at roost is accepted and its path returned; it is neither replaced nor
// refused.
TEST_F(Roost, FileWhereFolderIsExpectedCountsAsExisting) {
    const fs::path h = test::make_temp_dir();
    platform::set_env("VEY_HOME", h.string());
    std::ofstream(h / "roost") << "x";
    EXPECT_EQ(StateDir::from_environment().roost(), h / "roost");
}

// Nothing can be created below a regular file, so the failure becomes a Stop whose message starts
// with this prefix.
TEST_F(Roost, UncreatableHomeStops) {
    const fs::path h = test::make_temp_dir();
    std::ofstream(h / "file") << "x";
    platform::set_env("VEY_HOME", (h / "file" / "sub").string());
    try {
        (void)StateDir::from_environment();
        FAIL() << "expected a stop";
    } catch (const Stop& s) {
        EXPECT_TRUE(std::string(s.what()).starts_with("Failed to create VEY_HOME directory: "));
    }
}

// CLAUDE_CONFIG_DIR/projects when that variable is set and non-empty, else USERPROFILE's
// .claude/projects, else HOME's, else a Stop.
TEST_F(Roost, ClaudeProjectsRoot) {
    platform::set_env("CLAUDE_CONFIG_DIR", "/tmp/some-config");
    EXPECT_EQ(claude_projects_root(), fs::path("/tmp/some-config/projects"));
    platform::set_env("CLAUDE_CONFIG_DIR", "");
    platform::set_env("USERPROFILE", "/home-x");
    EXPECT_EQ(claude_projects_root(), fs::path("/home-x/.claude/projects"));
    platform::unset_env("USERPROFILE");
    platform::set_env("HOME", "/home-y");
    EXPECT_EQ(claude_projects_root(), fs::path("/home-y/.claude/projects"));
    platform::unset_env("HOME");
    EXPECT_THROW(claude_projects_root(), Stop);
}

TEST_F(Roost, EncodeProjectPath) {
    const std::pair<const char*, const char*> cases[] = {
        {"C:\\Users\\someone\\Documents\\projects\\my_tool", "C--Users-someone-Documents-projects-my-tool"},
        {"C:\\Users\\someone\\.claude\\state\\psyches\\tracked", "C--Users-someone--claude-state-psyches-tracked"},
        {"/home/me/my proj", "-home-me-my-proj"},
        {"/tmp/caf\xC3\xA9-x", "-tmp-caf--x"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(encode_project_path(in), want) << in;
}

TEST_F(Roost, ToForwardSlash) {
    EXPECT_EQ(roost::to_forward_slash("\\\\?\\C:\\Users\\someone\\.claude\\agent-commune.md"),
              "C:/Users/someone/.claude/agent-commune.md");
    EXPECT_EQ(roost::to_forward_slash("C:\\Users\\someone\\.claude\\agent.md"), "C:/Users/someone/.claude/agent.md");
    EXPECT_EQ(roost::to_forward_slash("/home/user/.claude/agent.md"), "/home/user/.claude/agent.md");
}

TEST_F(Roost, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
    const fs::path dir = test::make_temp_dir();
    ASSERT_TRUE(atomic_write_string(dir / "cursor", "123"));
    EXPECT_EQ(slurp(dir / "cursor"), "123");
    ASSERT_TRUE(atomic_write_string(dir / "cursor", "456"));
    EXPECT_EQ(slurp(dir / "cursor"), "456");
    // One entry after two writes: neither write left its temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // A missing folder is an error and leaves nothing behind.
    EXPECT_FALSE(atomic_write_string(dir / "missing" / "cursor", "x"));
    // Renaming over a folder fails; the temporary file is removed.
    fs::create_directory(dir / "adir");
    fs::create_directory(dir / "adir" / "inner");
    // A folder that has content cannot be replaced by a rename. Two entries, adir and cursor, show
    // that the temporary file was removed.
    EXPECT_FALSE(atomic_write_string(dir / "adir", "x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);
}

// Each stamp ends in -pid. Stamps still differ while the clock is fixed or set back, so they
// cannot rest on the time alone. A time before the epoch reads as zero.
TEST_F(Roost, UniqueStampAndClock) {
    const std::string a = unique_stamp();
    EXPECT_NE(a, unique_stamp());
    EXPECT_TRUE(a.ends_with("-" + std::to_string(::getpid())));
    EXPECT_GT(now_epoch_or_zero(), 1700000000u);

    test::FixedClock clock(1778423520);
    EXPECT_EQ(now_epoch_or_zero(), 1778423520u);
    // A clock that stands still, or steps back, still gives a new stamp each call.
    const std::string b = unique_stamp(), c = unique_stamp();
    EXPECT_NE(b, c);
    clock.set(1700000000);
    EXPECT_NE(unique_stamp(), c);
    clock.set(-5);
    EXPECT_EQ(now_epoch_or_zero(), 0u);
}

// An agent id is 1 to 64 ASCII letters, digits, dashes or underscores, and may start with a dash.
// On refusal, the error holds the id itself.
TEST(IdValidate, AgentIdRule) {
    for (const char* ok : {"alpha", "alpha-1", "a_b_c", "A1", "X-Y-Z-9", "-a"})
        EXPECT_TRUE(validate_agent_id(ok)) << ok;
    EXPECT_TRUE(validate_agent_id(std::string(64, 'x')));
    const std::string bad[] = {"", "../x", "a/b", "a\\b", "a b", "a;b", "a|b", "a&b", "a$b", "a`b", "a\"b",
                               "a'b", "a.b", "a\nb", std::string("a\0b", 3), std::string(65, 'x'), "caf\xC3\xA9"};
    for (const auto& id : bad) {
        auto r = validate_agent_id(id);
        ASSERT_FALSE(r) << id;
        EXPECT_EQ(r.error(), id);
    }
}

// A perch id may pass 64 characters only with the -psyche suffix. has_perch_id_chars checks the
// characters alone, so 70 letters pass it, while an empty id and .. do not.
TEST(IdValidate, PerchIds) {
    EXPECT_TRUE(is_valid_perch_id("agent"));
    EXPECT_TRUE(is_valid_perch_id(std::string(64, 'a') + "-psyche"));
    EXPECT_FALSE(is_valid_perch_id(std::string(65, 'a')));
    EXPECT_FALSE(is_valid_perch_id(std::string(64, 'a') + "-psych"));
    EXPECT_TRUE(has_perch_id_chars(std::string(70, 'a')));
    EXPECT_FALSE(has_perch_id_chars(""));
    EXPECT_FALSE(has_perch_id_chars(".."));
}

}  // namespace
}  // namespace quill
