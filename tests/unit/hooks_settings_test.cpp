// The settings sync against real files: what is rewritten, and the hostile
// settings files that are left exactly as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "quill/hooks/settings_sync.h"
#include "support/fresh_home.h"
#include "support/temp_home.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// Each test gets its own temporary home and a session env file named by CLAUDE_ENV_FILE; sync()
// returns only what the sync printed to stderr, so an empty string means it printed nothing and,
// in these tests, left the file alone.
class SettingsSyncFiles : public testing::Test {
protected:
    void SetUp() override {
        home_.activate();
        // QUILL is exported twice, and the expected lines show QUILL=/x/quill, so the later export
        // of a name is the one mirrored into settings.json.
        spit(env_file(), "export QUILL=\"/old/quill\"\nexport QUILL=\"/x/quill\"\nexport LIVE=\"/x/quill live\"\n");
        platform::set_env("CLAUDE_ENV_FILE", env_file().string());
    }
    // Unset so no later test reads the env file of a home that is already gone.
    void TearDown() override { platform::unset_env("CLAUDE_ENV_FILE"); }

    fs::path env_file() const { return home_.root() / "session.env"; }
    fs::path settings() const { return home_.home() / ".claude" / "settings.json"; }

    std::string sync() {
        testing::internal::CaptureStderr();
        sync_settings_json();
        return testing::internal::GetCapturedStderr();
    }

    test::TempHome home_;
};

TEST_F(SettingsSyncFiles, RewritesOnDriftOnlyAndKeepsTheMode) {
    spit(settings(), R"({"model":"x","env":{"A":"1"}})");
    ::chmod(settings().c_str(), 0604);
    EXPECT_EQ(sync(), "[quill] synced settings.json env: QUILL=/x/quill LIVE=/x/quill live\n");
    // Keys keep their order: the new QUILL and LIVE follow the existing A inside env, and the
    // output is indented two spaces per level.
    EXPECT_EQ(slurp(settings()), "{\n  \"model\": \"x\",\n  \"env\": {\n    \"A\": \"1\",\n    \"QUILL\": \"/x/quill\",\n"
                                 "    \"LIVE\": \"/x/quill live\"\n  }\n}");
    EXPECT_EQ(fs::status(settings()).permissions(), fs::perms(0604));
    // A second run finds no drift and prints nothing.
    EXPECT_EQ(sync(), "");
    // Only the written file remains in the folder: no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(settings().parent_path()), fs::directory_iterator()), 1);
}

// The link lies inside home, so it is followed: the link stays a link and its target receives the
// new env.
TEST_F(SettingsSyncFiles, ALinkIsFollowedToItsTargetInsideHome) {
    const fs::path real = home_.home() / "dotfiles" / "settings.json";
    spit(real, "{}");
    fs::create_directories(settings().parent_path());
    fs::create_symlink(real, settings());
    EXPECT_EQ(sync(), "[quill] synced settings.json env: QUILL=/x/quill LIVE=/x/quill live\n");
    EXPECT_TRUE(fs::is_symlink(settings()));
    EXPECT_NE(slurp(real).find("/x/quill live"), std::string::npos);
}

TEST_F(SettingsSyncFiles, HostileOrMissingFilesAreLeftUntouched) {
    const fs::path outside = home_.root() / "outside.json";
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string line;
    };
    // Every case expects a single skip line, and the file, link or folder is left exactly as it
    // was.
    const std::vector<Case> cases = {
        {"missing", [] {}, "[quill] settings.json sync: file missing, skipping\n"},
        {"array", [&] { spit(settings(), "[1]"); }, "[quill] settings.json sync: malformed JSON, skipping\n"},
        {"not json", [&] { spit(settings(), "{nope"); }, "[quill] settings.json sync: malformed JSON, skipping\n"},
        {"50 MB",
         [&] {
             fs::create_directories(settings().parent_path());
             std::ofstream(settings()) << "{}";
             // 50u << 20 is 50 MiB; a file that large is reported with the same line as a missing
             // one.
             fs::resize_file(settings(), 50u << 20);
         },
         "[quill] settings.json sync: file missing, skipping\n"},
        {"link outside home",
         [&] {
             // outside.json lies under the temp root but not under home, so a link to it is
             // refused.
             spit(outside, "{}");
             fs::create_directories(settings().parent_path());
             fs::create_symlink(outside, settings());
         },
         "[quill] settings.json sync: file missing, skipping\n"},
        {"folder", [&] { fs::create_directories(settings()); }, "[quill] settings.json sync: file missing, skipping\n"},
    };
    for (const auto& c : cases) {
        std::error_code ec;
        // The error_code form keeps a missing path from throwing, and remove_all also clears the
        // folder case.
        fs::remove_all(settings(), ec);
        c.make();
        // symlink_status checks the link itself, not its target.
        const bool existed = fs::exists(fs::symlink_status(settings()));
        // Only files under 4096 bytes are read for comparison, so the 50 MiB file is never
        // slurped; its size is compared instead.
        const bool small = existed && fs::is_regular_file(settings()) && fs::file_size(settings()) < 4096;
        const std::string before = small ? slurp(settings()) : "";
        const auto size = existed && fs::is_regular_file(settings()) ? fs::file_size(settings()) : 0;
        EXPECT_EQ(sync(), c.line) << c.name;
        EXPECT_EQ(fs::exists(fs::symlink_status(settings())), existed) << c.name;
        if (small) {
            EXPECT_EQ(slurp(settings()), before) << c.name;
        }
        if (size > 0) {
            EXPECT_EQ(fs::file_size(settings()), size) << c.name;
        }
    }
    // The link's target outside home must also be untouched.
    EXPECT_EQ(slurp(outside), "{}");
}

// Only env.QUILL and env.LIVE are the sync's: every number keeps the text it was
// written in, whether or not a machine type could hold it.
TEST_F(SettingsSyncFiles, NumbersComeBackAsTheyWereWritten) {
    // These numbers are too large, too precise or too oddly written for a machine number to keep
    // their text; they must come back exactly as written.
    spit(settings(), R"({"big":12345678901234567890123,"neg":-12345678901234567890123,"dec":1.10,"exp":1E+2,)"
                     R"("zero":-0,"tiny":5e-324,"int":42,"list":[1.0,2.50e-3,[]],"text":"caf\u00e9 \"q\"",)"
                     R"("flags":[true,false,null],"empty":{},"env":{"N":7}})");
    EXPECT_EQ(sync(), "[quill] synced settings.json env: QUILL=/x/quill LIVE=/x/quill live\n");
    EXPECT_EQ(slurp(settings()), "{\n"
                                 "  \"big\": 12345678901234567890123,\n"
                                 "  \"neg\": -12345678901234567890123,\n"
                                 "  \"dec\": 1.10,\n"
                                 "  \"exp\": 1E+2,\n"
                                 "  \"zero\": -0,\n"
                                 "  \"tiny\": 5e-324,\n"
                                 "  \"int\": 42,\n"
                                 "  \"list\": [\n    1.0,\n    2.50e-3,\n    []\n  ],\n"
                                 "  \"text\": \"caf\u00e9 \\\"q\\\"\",\n"
                                 "  \"flags\": [\n    true,\n    false,\n    null\n  ],\n"
                                 "  \"empty\": {},\n"
                                 "  \"env\": {\n    \"N\": 7,\n    \"QUILL\": \"/x/quill\",\n"
                                 "    \"LIVE\": \"/x/quill live\"\n  }\n"
                                 "}");
    // Once rewritten, the file shows no drift: the kept number text does not count as a change.
    EXPECT_EQ(sync(), "");
}

// A planted deep file is left as it is, with one line, in one quick pass, and the
// sync returns so the rest of the session start runs; a file just within the
// bound is still synced.
TEST_F(SettingsSyncFiles, ANestingDeeperThanTheBoundIsLeftAlone) {
    const auto nested = [](std::size_t depth) {
        // The outer object is one level and x adds depth-1 arrays, so nested(64) nests exactly 64
        // levels and nested(65) one too many.
        return R"({"env":{},"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    struct Case {
        std::size_t depth;
        bool synced;
    };
    // 64 is the bound and is still synced; 65, 5,000 and 100,000 each get the same one line and
    // leave the text as written.
    for (const auto& c : {Case{64, true}, Case{65, false}, Case{5'000, false}, Case{100'000, false}}) {
        const std::string text = nested(c.depth);
        spit(settings(), text);
        const std::string line = sync();
        if (c.synced) {
            EXPECT_EQ(line, "[quill] synced settings.json env: QUILL=/x/quill LIVE=/x/quill live\n") << c.depth;
            EXPECT_NE(slurp(settings()).find("\"LIVE\": \"/x/quill live\""), std::string::npos);
        } else {
            EXPECT_EQ(line, "[quill] settings.json sync: nested deeper than 64 levels, skipping\n") << c.depth;
            EXPECT_EQ(slurp(settings()), text) << c.depth;
        }
    }
    // Brackets inside strings are text, not nesting.
    spit(settings(), R"({"x":")" + std::string(5'000, '[') + R"("})");
    EXPECT_NE(sync().find("synced"), std::string::npos);
}

TEST_F(SettingsSyncFiles, HomeFolderRule) {
    spit(settings(), "{}");
    // An empty USERPROFILE counts as no home at all, so nothing is synced.
    platform::set_env("USERPROFILE", "");
    EXPECT_EQ(sync(), "[quill] settings.json sync: no home dir\n");
    // Pointing it at the temp home lets the same file sync again.
    platform::set_env("USERPROFILE", home_.home().string());
    EXPECT_NE(sync().find("synced"), std::string::npos);
    platform::unset_env("USERPROFILE");
    // Without a QUILL export there is nothing to mirror, silently.
    spit(env_file(), "export QUILL_SESSION_ID=\"s\"\n");
    EXPECT_EQ(sync(), "");
}

}  // namespace
}  // namespace quill::hooks
