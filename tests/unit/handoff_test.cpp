/*
 * Tests how the program decides whether to hand over to a newer installed executable, and how it
 * starts that program. The cases cover reading versions from a plugin folder, from the running
 * executable's path and from an installed-plugins manifest, comparing versions and paths, and
 * locating the manifest. The HandoffAvailable fixture points the config-directory variable into a
 * fresh home and writes manifests there, so handoff_available sees only what each test arranges.
 * The spawn tests run /bin/sh to check environment inheritance and how exits and signals are
 * reported.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "common/handoff.h"
#include "platform/env.h"
#include "platform/process.h"
#include "support/fresh_home.h"

namespace quill::handoff {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::spit;

TEST(Handoff, EnvironmentNamesAreFixed) {
    // Pins each environment variable constant to its exact text.
    EXPECT_EQ(WRAPPER_HANDOFF_ENV, "VEY_WRAPPER_HANDOFF");
    EXPECT_EQ(UNDER_WRAPPER_ENV, "QUILL_UNDER_WRAPPER");
    EXPECT_EQ(HANDOFF_CHILD_ENV, "QUILL_HANDOFF_CHILD");
    EXPECT_EQ(TRAMPOLINE_GUARD_ENV, "VEY_TRAMPOLINE_GUARD");
    EXPECT_EQ(HANDOFF_HELD_ENV, "QUILL_HANDOFF_HELD");
}

// Forward only, by number, and never to the running file.
TEST(Handoff, HandsOverOnlyToAStrictlyNewerVersion) {
    const auto v = [](const char* text) { return parse_version(text); };
    // Each row is installed version, own version, whether both are the same file, and the expected
    // answer. Versions compare number by number, so 1.10.10 beats 1.10.9 even though it is smaller
    // as text. The same file never hands over, even when its version looks newer, and an unknown
    // version on either side gives false.
    const std::tuple<std::optional<Version>, std::optional<Version>, bool, bool> cases[] = {
        {v("1.10.6"), v("1.10.5"), false, true},
        {v("1.10.5"), v("1.10.6"), false, false},
        {v("1.10.6"), v("1.10.6"), false, false},
        {v("1.10.10"), v("1.10.9"), false, true},  // numbers, not text
        {v("1.9.99"), v("1.10.0"), false, false},
        {v("2.0.0"), v("1.99.99"), false, true},
        {v("1.10.7"), v("1.10.6"), true, false},  // the same file is never another version
        {std::nullopt, v("1.10.6"), false, false},
        {v("1.10.7"), std::nullopt, false, false},
    };
    for (std::size_t row = 0; row < std::size(cases); ++row) {
        const auto& [installed, own, same, want] = cases[row];
        EXPECT_EQ(should_hand_over(installed, own, same), want) << "case " << row;
    }
}

TEST(Handoff, VersionOfAPluginFolderAndOfTheRunningExecutable) {
    const fs::path cache = test::make_temp_dir();
    spit(cache / "1.10.5" / ".claude-plugin" / "plugin.json", R"({"version":"1.10.5"})");
    spit(cache / "1.10.6" / "quill", "x");                     // no plugin manifest
    spit(cache / "latest" / ".claude-plugin" / "plugin.json", "{}");  // no version name
    // A folder's version comes only from its plugin manifest's version field; a missing manifest
    // or field gives nullopt.
    EXPECT_EQ(plugin_folder_version(cache / "1.10.5"), (Version{1, 10, 5}));
    EXPECT_EQ(plugin_folder_version(cache / "1.10.6"), std::nullopt);
    EXPECT_EQ(plugin_folder_version(cache / "latest"), std::nullopt);
    EXPECT_EQ(own_version(cache / "1.10.5" / "quill"), (Version{1, 10, 5}));
    // When the executable's folder gives no version, own_version falls back to the build's
    // QUILL_VERSION.
    EXPECT_EQ(own_version(cache / "1.10.6" / "quill"), parse_version(QUILL_VERSION));
    EXPECT_EQ(own_version(cache / "latest" / "quill"), parse_version(QUILL_VERSION));

    // The installed version: its folder's, else the one the manifest records.
    const auto manifest = [](const fs::path& folder, const char* version) {
        json installation = {{"installPath", folder.string()}};
        if (version) installation["version"] = version;
        return json{{"plugins", {{"vey@tessel", {installation}}}}}.dump();
    };
    // A version read from the install folder wins over the one the manifest records, so 9.9.9 is
    // ignored here. A folder without one falls back to the recorded version. A missing or
    // non-numeric recorded version, or unparsable JSON, gives nullopt.
    EXPECT_EQ(candidate_version(manifest(cache / "1.10.5", "9.9.9")), (Version{1, 10, 5}));
    EXPECT_EQ(candidate_version(manifest(cache / "latest", "9.9.9")), (Version{9, 9, 9}));
    EXPECT_EQ(candidate_version(manifest(cache / "latest", nullptr)), std::nullopt);
    EXPECT_EQ(candidate_version(manifest(cache / "latest", "newest")), std::nullopt);
    EXPECT_EQ(candidate_version("{garbage"), std::nullopt);
    fs::remove_all(cache);
}

// Components are compared as text. Repeated separators, inner "." segments and a trailing
// separator are ignored, but a leading "./" still counts, ".." is not resolved, absolute never
// equals relative, and case matters.
TEST(Handoff, LexicalComparison) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"/some/path/quill.exe", "/some/path/quill.exe", true},
        {"/some//path/./quill", "/some/path/quill", true},
        {"/some/path/", "/some/path", true},
        {"./a", "./a", true},
        {"./a", "a", false},
        {"a/./b", "a/b", true},
        {"a/../b", "b", false},
        {"/a", "a", false},
        {"/A/quill", "/a/quill", false},
    };
    for (auto [a, b, want] : cases) EXPECT_EQ(same_components(a, b), want) << a << " vs " << b;
}

TEST(Handoff, IsSameFile) {
    // Equal text counts as the same file even where nothing exists on disk. Two different missing
    // paths never match.
    EXPECT_TRUE(is_same_file("/some/path/quill.exe", "/some/path/quill.exe"));
    EXPECT_FALSE(is_same_file("/nonexistent/a/quill.exe", "/nonexistent/b/quill.exe"));
    const fs::path dir = test::make_temp_dir();
    spit(dir / "quill", "x");
    spit(dir / "other", "x");
    fs::create_symlink(dir / "quill", dir / "link");
    // For real files, "." and ".." segments and a symlink all lead to the same file. A missing
    // path against an existing one does not match.
    EXPECT_TRUE(is_same_file(dir / "quill", dir / "." / "quill"));
    fs::create_directories(dir / "sub");
    EXPECT_TRUE(is_same_file(dir / "quill", dir / "sub" / ".." / "quill"));
    EXPECT_TRUE(is_same_file(dir / "link", dir / "quill"));
    EXPECT_FALSE(is_same_file(dir / "other", dir / "quill"));
    EXPECT_FALSE(is_same_file(dir / "missing", dir / "quill"));
    fs::remove_all(dir);
}

TEST(Handoff, ExtractInstallPath) {
    // Only the first entry under the exact, case-sensitive plugin key is used, and it must be an
    // object with a string installPath. Any other shape gives nullopt: plugins not an object, an
    // empty or non-array value, a missing or non-string path, a non-object top level.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {R"({"version":2,"plugins":{"vey@tessel":[{"installPath":"/path/to/vey","version":"1.8.5"}]}})",
         "/path/to/vey"},
        {R"({"plugins":{"vey@tessel":[{"installPath":"/first"},{"installPath":"/second"}]}})", "/first"},
        {R"({"plugins":"not an object"})", std::nullopt},
        {R"({"plugins":{"other@mp":[{"installPath":"/x"}]}})", std::nullopt},
        {R"({"plugins":{"vey@tessel":[]}})", std::nullopt},
        {R"({"plugins":{"vey@tessel":[{"version":"1.8.5"}]}})", std::nullopt},
        {R"({"plugins":{"vey@tessel":[{"installPath":5}]}})", std::nullopt},
        {R"({"plugins":{"vey@tessel":["/x"]}})", std::nullopt},
        {R"({"plugins":{"vey@tessel":{"installPath":"/x"}}})", std::nullopt},
        {R"({"plugins":{"VEY@tessel":[{"installPath":"/x"}]}})", std::nullopt},
        {R"([1])", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(extract_install_path(json::parse(text)), want) << text;
}

TEST(Handoff, ManifestPathAndCandidate) {
    using O = std::optional<std::string>;
    // A non-empty config directory gives <dir>/plugins/installed_plugins.json. An empty or absent
    // one falls back to the home's .claude folder, and no usable home gives nullopt.
    EXPECT_EQ(manifest_path(O("/cfg"), O("/home/u")), fs::path("/cfg/plugins/installed_plugins.json"));
    EXPECT_EQ(manifest_path(O(""), O("/home/u")), fs::path("/home/u/.claude/plugins/installed_plugins.json"));
    EXPECT_EQ(manifest_path(std::nullopt, O("/home/u")), fs::path("/home/u/.claude/plugins/installed_plugins.json"));
    EXPECT_EQ(manifest_path(std::nullopt, O("")), std::nullopt);
    EXPECT_EQ(manifest_path(std::nullopt, std::nullopt), std::nullopt);

    // The candidate is the install path with quill appended. An empty or relative install path,
    // bad JSON or empty text gives nullopt.
    EXPECT_EQ(candidate_executable(R"({"plugins":{"vey@tessel":[{"installPath":"/opt/vey/1.9"}]}})"),
              fs::path("/opt/vey/1.9/quill"));
    for (const char* text : {R"({"plugins":{"vey@tessel":[{"installPath":""}]}})",
                             R"({"plugins":{"vey@tessel":[{"installPath":"rel/dir"}]}})", "not json", ""})
        EXPECT_EQ(candidate_executable(text), std::nullopt) << text;
}

// Saves the config-directory variable, points it at root()/claude for each test, and puts the
// saved value back afterwards.
class HandoffAvailable : public test::FreshHome {
protected:
    void SetUp() override {
        FreshHome::SetUp();
        saved_config_ = platform::get_env("CLAUDE_CONFIG_DIR");
        platform::set_env("CLAUDE_CONFIG_DIR", (root() / "claude").string());
    }
    void TearDown() override {
        if (saved_config_) platform::set_env("CLAUDE_CONFIG_DIR", *saved_config_);
        FreshHome::TearDown();
    }
    // The installation records a version far above the build's own unless told otherwise.
    void manifest_points_at(const fs::path& folder, const std::string& version = "99.0.0") {
        json installation = {{"installPath", folder.string()}};
        if (!version.empty()) installation["version"] = version;
        json m = {{"version", 2}, {"plugins", {{"vey@tessel", {installation}}}}};
        spit(root() / "claude" / "plugins" / "installed_plugins.json", m.dump());
    }
    std::optional<std::string> saved_config_;
};

// A handoff needs, in this order: a readable manifest, an executable regular file named quill at
// the install path, a strictly newer version, and a file other than the running one. Each step
// below removes or adds one of these.
TEST_F(HandoffAvailable, OnlyAnotherExecutableFile) {
    EXPECT_EQ(handoff_available(), std::nullopt) << "no manifest";
    spit(root() / "claude" / "plugins" / "installed_plugins.json", "{garbage");
    EXPECT_EQ(handoff_available(), std::nullopt);

    const fs::path newer = root() / "newer";
    manifest_points_at(newer);
    EXPECT_EQ(handoff_available(), std::nullopt) << "nothing installed there";
    fs::create_directories(newer / "quill");
    EXPECT_EQ(handoff_available(), std::nullopt) << "a folder is no executable";
    fs::remove(newer / "quill");
    spit(newer / "quill", "#!/bin/sh\n");
    fs::permissions(newer / "quill", fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(handoff_available(), std::nullopt) << "not executable";
    fs::permissions(newer / "quill", fs::perms::owner_all);
    EXPECT_EQ(handoff_available(), newer / "quill");
    manifest_points_at(newer, "1.0.0");
    EXPECT_EQ(handoff_available(), std::nullopt) << "an older version";
    manifest_points_at(newer, QUILL_VERSION);
    EXPECT_EQ(handoff_available(), std::nullopt) << "the same version";
    manifest_points_at(newer, "");
    EXPECT_EQ(handoff_available(), std::nullopt) << "a version nobody can tell";

    // The installed executable is the running one: nothing to hand over to.
    const fs::path same = root() / "same";
    fs::create_directories(same);
    // A symlink to the running executable, even with version 99.0.0 recorded, is refused, because
    // the comparison follows the link.
    fs::create_symlink(platform::own_executable(), same / "quill");
    manifest_points_at(same);
    EXPECT_EQ(handoff_available(), std::nullopt);
}

TEST_F(HandoffAvailable, FallsBackToHomeWhenConfigDirIsEmpty) {
    // With the config-directory variable empty, the manifest is read from HOME's .claude folder;
    // HOME is restored before the check.
    const auto saved_home = platform::get_env("HOME");
    platform::set_env("CLAUDE_CONFIG_DIR", "");
    platform::set_env("HOME", (root() / "home").string());
    const fs::path newer = root() / "newer";
    spit(newer / "quill", "#!/bin/sh\n");
    fs::permissions(newer / "quill", fs::perms::owner_all);
    json m = {{"plugins", {{"vey@tessel", {{{"installPath", newer.string()}, {"version", "99.0.0"}}}}}}};
    spit(root() / "home" / ".claude" / "plugins" / "installed_plugins.json", m.dump());
    const auto got = handoff_available();
    if (saved_home) platform::set_env("HOME", *saved_home);
    EXPECT_EQ(got, newer / "quill");
}

// Native Windows has USERPROFILE and no HOME: the manifest is found under the
// profile's .claude folder, as Claude Code keeps it there.
TEST_F(HandoffAvailable, FindsTheManifestUnderTheUserProfile) {
    // HOME is unset and only USERPROFILE is set. Both are restored afterwards, and USERPROFILE is
    // unset again if it was absent before.
    const auto saved_home = platform::get_env("HOME");
    const auto saved_profile = platform::get_env("USERPROFILE");
    platform::set_env("CLAUDE_CONFIG_DIR", "");
    platform::unset_env("HOME");
    platform::set_env("USERPROFILE", (root() / "profile").string());
    const fs::path newer = root() / "newer";
    spit(newer / "quill", "#!/bin/sh\n");
    fs::permissions(newer / "quill", fs::perms::owner_all);
    json m = {{"plugins", {{"vey@tessel", {{{"installPath", newer.string()}, {"version", "99.0.0"}}}}}}};
    spit(root() / "profile" / ".claude" / "plugins" / "installed_plugins.json", m.dump());
    const auto got = handoff_available();
    if (saved_home) platform::set_env("HOME", *saved_home);
    if (saved_profile) platform::set_env("USERPROFILE", *saved_profile);
    else platform::unset_env("USERPROFILE");
    EXPECT_EQ(got, newer / "quill");
}

TEST(Handoff, SpawnInheritsEnvironmentWithOverrides) {
    platform::set_env("QUILL_TEST_PASSTHROUGH", "kept");
    // The child gets the parent's environment plus the overrides. The script exits 7 only if it
    // sees both variables, so any other code means one was missing.
    const auto rc = spawn_and_wait_inherit_stdio(
        "/bin/sh", {"-c", R"(test "$QUILL_TEST_PASSTHROUGH" = kept && test "$QUILL_HANDOFF_CHILD" = 1 && exit 7)"},
        {{std::string(HANDOFF_CHILD_ENV), "1"}});
    platform::unset_env("QUILL_TEST_PASSTHROUGH");
    ASSERT_TRUE(rc);
    EXPECT_EQ(rc->exit_code, 7);
    EXPECT_FALSE(rc->crashed);
    // A program that cannot be started gives no result at all rather than an exit code.
    EXPECT_FALSE(spawn_and_wait_inherit_stdio("/nonexistent/quill", {}, {}));
}

// A newer program that crashes is told from one that ended itself with the same
// code, or that a termination signal ended.
TEST(Handoff, SpawnSaysWhetherTheProgramCrashed) {
    struct Case {
        const char* script;
        int exit_code;
        bool crashed;
        int signal;
    };
    // Deaths from SEGV and ABRT count as crashes, with exit code 128 plus the signal. A plain exit
    // 139 has the same number as a SEGV death but is not a crash, and TERM reports its signal
    // without being a crash. ulimit -c 0 keeps the shell from writing a core file.
    const Case cases[] = {
        {"ulimit -c 0; kill -SEGV $$", 128 + SIGSEGV, true, SIGSEGV},
        {"ulimit -c 0; kill -ABRT $$", 128 + SIGABRT, true, SIGABRT},
        {"exit 139", 139, false, 0},
        {"kill -TERM $$", 128 + SIGTERM, false, SIGTERM},
    };
    for (const auto& c : cases) {
        const auto end = spawn_and_wait_inherit_stdio("/bin/sh", {"-c", c.script}, {});
        ASSERT_TRUE(end) << c.script;
        EXPECT_EQ(end->exit_code, c.exit_code) << c.script;
        EXPECT_EQ(end->crashed, c.crashed) << c.script;
        EXPECT_EQ(end->signal, c.signal) << c.script;
    }
}

}  // namespace
}  // namespace quill::handoff
