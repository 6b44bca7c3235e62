// scripts/install-plugin refuses, with one line and exit 1, what it cannot install,
// before it writes anything into Claude Code's folder, and finding this build
// installed already it only says so. (Installing through the real host is in the
// real-host group.)
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/build_version.h"
#include "support/folder_snapshot.h"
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

// What the script finds already there: Claude Code's folder as the host leaves it
// after installing a version, and a host that records every call it gets.
class InstallPluginOverAnInstall : public InstallPluginScript {
protected:
    void SetUp() override {
        InstallPluginScript::SetUp();
        host_ = root_.root() / "host";
        fs::create_directories(host_);
        test::spit(host_ / "claude", "#!/bin/sh\necho \"$*\" >> '" + calls().string() + "'\nexit 1\n");
        fs::permissions(host_ / "claude", fs::perms::owner_all);
    }

    fs::path config() const { return root_.claude_config(); }
    fs::path calls() const { return root_.root() / "claude-calls"; }
    fs::path cache(const std::string& version) const {
        return config() / "plugins" / "cache" / "tessel" / "vey" / version;
    }

    test::RunResult install(const std::vector<std::string>& args) const {
        return InstallPluginScript::install(args, host_.string() + ":/usr/bin:/bin");
    }

    // The marketplace the script made, known to the host.
    void know_marketplace(const fs::path& folder) const {
        const nlohmann::json known = {
            {"tessel", {{"source", {{"source", "directory"}, {"path", folder.string()}}},
                        {"installLocation", folder.string()}}}};
        test::spit(config() / "plugins" / "known_marketplaces.json", known.dump(2));
    }

    // `version` installed from `executable` with `hooks` as its hooks.json, recorded
    // in the host's manifest beside another plugin of a higher version.
    void installed(const std::string& version, const fs::path& executable = QUILL_BIN,
                   const std::string& hooks = repo_file("hooks/hooks.json")) const {
        know_marketplace(config() / "quill-marketplace");
        const fs::path folder = cache(version);
        fs::create_directories(folder);
        fs::copy_file(executable, folder / "quill");
        test::spit(folder / "hooks" / "hooks.json", hooks);
        // The repository's manifest under this version, as the script writes it.
        const std::string manifest_text = repo_file(".claude-plugin/plugin.json");
        std::smatch at;
        ASSERT_TRUE(std::regex_search(manifest_text, at, std::regex(R"re("version"\s*:\s*"([^"]*)")re")));
        test::spit(folder / ".claude-plugin" / "plugin.json",
                   at.prefix().str() + at.str().substr(0, at.position(1) - at.position(0)) + version + "\"" +
                       at.suffix().str());
        const fs::path other = config() / "plugins" / "cache" / "elsewhere" / "other" / "99.0.0";
        const nlohmann::json manifest = {
            {"version", 2},
            {"plugins",
             {{"other@elsewhere", {{{"scope", "user"}, {"installPath", other.string()}, {"version", "99.0.0"}}}},
              {"vey@tessel", {{{"scope", "user"}, {"installPath", folder.string()}, {"version", version}}}}}}};
        test::spit(config() / "plugins" / "installed_plugins.json", manifest.dump(2));
    }

    static std::string repo_file(const std::string& name) { return test::slurp(TESTS.parent_path() / name); }

    fs::path host_;
};

// A refusal leaves Claude Code's folder as it was and asks the host nothing: a
// marketplace of that name elsewhere, an installed version higher than this one (a
// downgrade is an uninstall first), another build under the installed version.
TEST_F(InstallPluginOverAnInstall, RefusalsWriteNothingAndCallNoHost) {
    const std::string own = test::build_version(), higher = test::version_above_build();
    const fs::path other_build = root_.root() / "other" / "quill";
    fs::create_directories(other_build.parent_path());
    fs::copy_file(QUILL_BIN, other_build);
    std::ofstream(other_build, std::ios::app) << "another build";
    struct Case {
        std::string what;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string err;
    };
    const std::vector<Case> cases{
        {"tessel elsewhere", [&] { know_marketplace(root_.root() / "elsewhere"); }, {"--binary", QUILL_BIN},
         "install-plugin: Claude Code already knows another marketplace named tessel; remove it with: claude plugin "
         "marketplace remove tessel\n"},
        {"a higher version installed", [&] { installed(higher); }, {"--binary", QUILL_BIN},
         "install-plugin: vey " + higher + " is installed, higher than " + own + "; to go back to " + own +
             ", run 'claude plugin uninstall vey@tessel', then this script again\n"},
        // Numbers, not text: 1.10.10 sorts before 1.10.9 as text.
        {"higher by number", [&] { installed("1.10.10"); }, {"--binary", QUILL_BIN, "--version", "1.10.9"},
         "install-plugin: vey 1.10.10 is installed, higher than 1.10.9; to go back to 1.10.9, run 'claude plugin "
         "uninstall vey@tessel', then this script again\n"},
        {"another executable", [&] { installed(own, other_build); }, {"--binary", QUILL_BIN},
         "install-plugin: vey " + own +
             " is installed already from another executable; install this build with a higher --version\n"},
        {"another hooks.json", [&] { installed(own, QUILL_BIN, R"({"hooks":{}})"); }, {"--binary", QUILL_BIN},
         "install-plugin: vey " + own +
             " is installed already with another hooks/hooks.json; install this build with a higher --version\n"},
    };
    for (const auto& c : cases) {
        fs::remove_all(config());
        fs::remove(calls());
        fs::create_directories(config());
        c.prepare();
        const auto before = test::snapshot(config());
        const auto r = install(c.args);
        EXPECT_EQ(r.exit_code, 1) << c.what;
        EXPECT_EQ(r.out, "") << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(test::changes(before, test::snapshot(config())), "") << c.what;
        EXPECT_FALSE(fs::exists(calls())) << c.what << ": " << test::slurp(calls());
    }
}

// This very build installed already: it says what is installed and changes nothing.
TEST_F(InstallPluginOverAnInstall, TheInstalledBuildAgainOnlySaysItIsInstalled) {
    const std::string own = test::build_version();
    installed(own);
    const auto before = test::snapshot(config());
    const auto r = install({"--binary", QUILL_BIN});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "vey@tessel " + own + " is installed already from this build (" + std::string(QUILL_BIN) +
                         ") in " + cache(own).string() + "; nothing changed\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(test::changes(before, test::snapshot(config())), "");
    EXPECT_FALSE(fs::exists(calls())) << test::slurp(calls());
}

}  // namespace
}  // namespace quill
