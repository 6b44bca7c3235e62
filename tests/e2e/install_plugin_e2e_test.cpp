// scripts/install-plugin refuses, with one line and exit 1, what it cannot install,
// before it writes anything into Claude Code's folder. (Installing through the real
// host is in the real-host group.)
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/fresh_home.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path TESTS = fs::path(QUILL_TEST_DATA).parent_path();
const fs::path SCRIPT = TESTS.parent_path() / "scripts" / "install-plugin";

class InstallPluginScript : public testing::Test {
protected:
    void SetUp() override {
        bin_ = root_.root() / "bin";
        fs::create_directories(bin_);
        // Only what the script needs to start: no claude, no git.
        for (const char* tool : {"bash", "dirname"}) fs::create_symlink(fs::path("/usr/bin") / tool, bin_ / tool);
        plain_ = root_.root() / "plain-file";
        test::spit(plain_, "not a program");
    }

    test::RunResult install(const std::vector<std::string>& args, const std::string& path) const {
        std::vector<std::string> argv{SCRIPT.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        return test::run(argv, {},
                         {{"PATH", path},
                          {"HOME", root_.home().string()},
                          {"CLAUDE_CONFIG_DIR", root_.claude_config().string()}},
                         60s);
    }

    // The stand-in host and the system's tools: everything the script needs.
    static std::string full_path() { return (TESTS / "standin").string() + ":/usr/bin:/bin"; }

    // Nothing was written into Claude Code's folder.
    bool claude_folder_untouched() const { return fs::is_empty(root_.claude_config()); }

    test::TempHome root_;
    fs::path bin_;
    fs::path plain_;
};

TEST_F(InstallPluginScript, WithoutClaudeOnThePathItSaysSoInOneLine) {
    const auto r = install({"--binary", QUILL_BIN}, bin_.string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "install-plugin: claude is not on PATH: install Claude Code first\n");
    EXPECT_TRUE(claude_folder_untouched());
}

TEST_F(InstallPluginScript, RefusesAMissingBuildAndAVersionThatNamesNoVersionFolder) {
    const std::string missing = (root_.root() / "build" / "quill").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases{
        {{"--binary", missing}, "install-plugin: no built executable at " + missing + ": run ./scripts/setup first\n"},
        // Not executable: a copy the host would install but could never run.
        {{"--binary", plain_.string()},
         "install-plugin: no built executable at " + plain_.string() + ": run ./scripts/setup first\n"},
        {{"--binary", QUILL_BIN, "--version", "1.10"}, "install-plugin: version '1.10' is not MAJOR.MINOR.PATCH\n"},
        {{"--binary", QUILL_BIN, "--version", "1.10.6.1"},
         "install-plugin: version '1.10.6.1' is not MAJOR.MINOR.PATCH\n"},
        {{"--binary", QUILL_BIN, "--version", "v1.10.6"}, "install-plugin: version 'v1.10.6' is not MAJOR.MINOR.PATCH\n"},
        {{"--binary", QUILL_BIN, "--version", "1.10.x"}, "install-plugin: version '1.10.x' is not MAJOR.MINOR.PATCH\n"},
        {{"--binary", QUILL_BIN, "--version", "1.10.6\n2.0.0"},
         "install-plugin: version '1.10.6\n2.0.0' is not MAJOR.MINOR.PATCH\n"},
        // The program reads each part as an unsigned 32-bit number, and one version
        // has one folder name.
        {{"--binary", QUILL_BIN, "--version", "1.10.4294967296"},
         "install-plugin: version '1.10.4294967296' is not MAJOR.MINOR.PATCH\n"},
        {{"--binary", QUILL_BIN, "--version", "1.010.6"}, "install-plugin: version '1.010.6' is not MAJOR.MINOR.PATCH\n"},
        {{"--binary", QUILL_BIN, "--version"}, "install-plugin: --version needs a value\n"},
        {{"--bogus"}, "install-plugin: unknown argument '--bogus' (see --help)\n"},
    };
    for (const auto& c : cases) {
        const auto r = install(c.args, full_path());
        EXPECT_EQ(r.exit_code, 1) << c.err;
        EXPECT_EQ(r.out, "") << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(claude_folder_untouched());
}

// The folder's path is written into the marketplace's JSON and a file:// URL as it is.
TEST_F(InstallPluginScript, RefusesAClaudeFolderWhoseNameJsonOrAUrlWouldChange) {
    for (const char* name : {"a\"b", "a\\b", "a%20b", "a#b", "a\nb"}) {
        const fs::path config = root_.root() / name;
        const auto r = test::run({SCRIPT.string(), "--binary", QUILL_BIN}, {},
                                 {{"PATH", full_path()}, {"HOME", root_.home().string()}, {"CLAUDE_CONFIG_DIR", config}},
                                 60s);
        EXPECT_EQ(r.exit_code, 1) << name;
        EXPECT_EQ(r.err, "install-plugin: cannot use the Claude folder '" + config.string() +
                             "': its name has a quote, backslash, %, #, ? or control character\n");
        EXPECT_FALSE(fs::exists(config)) << name;
    }
}

}  // namespace
}  // namespace quill
