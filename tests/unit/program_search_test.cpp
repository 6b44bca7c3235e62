// Finding a program on the search path: the bare name on POSIX, the name with
// each PATHEXT extension on Windows (an npm install gives only claude.cmd).
#include <gtest/gtest.h>

#include <cctype>
#include <set>

#include "platform/program_search.h"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Windows' file names ignore letter case, and so does this stand-in for them.
IsProgram present(const std::set<fs::path>& files) {
    std::set<std::string> names;
    for (const auto& f : files) names.insert(lower(f.string()));
    return [names](const fs::path& p) { return names.contains(lower(p.string())); };
}

TEST(ProgramSearch, PathextListFallsBackToTheWindowsDefault) {
    const std::vector<std::string> fallback{".COM", ".EXE", ".BAT", ".CMD"};
    EXPECT_EQ(pathext_extensions(std::nullopt), fallback);
    EXPECT_EQ(pathext_extensions(""), fallback);
    EXPECT_EQ(pathext_extensions(";;"), fallback);
    EXPECT_EQ(pathext_extensions(".EXE;.CMD"), (std::vector<std::string>{".EXE", ".CMD"}));
    EXPECT_EQ(pathext_extensions(".exe;;CMD;.js;"), (std::vector<std::string>{".exe", ".js"}));  // no dot: dropped
}

TEST(ProgramSearch, WindowsFindsTheNameWithEachExtensionFolderByFolder) {
    const SearchRules windows{';', pathext_extensions(".COM;.EXE;.BAT;.CMD"), false};
    struct Case {
        const char* name;
        std::set<fs::path> files;
        std::optional<fs::path> want;
    };
    const Case cases[] = {
        // the npm install: only the script
        {"claude", {"C:\\npm/claude.cmd", "C:\\npm/claude"}, fs::path("C:\\npm/claude.CMD")},
        // an earlier folder wins over a better extension later
        {"claude", {"C:\\npm/claude.cmd", "C:\\bin/claude.exe"}, fs::path("C:\\npm/claude.CMD")},
        // within one folder PATHEXT's order decides
        {"claude", {"C:\\bin/claude.exe", "C:\\bin/claude.cmd"}, fs::path("C:\\bin/claude.EXE")},
        // a name that already has one of the extensions is taken as it is
        {"claude.cmd", {"C:\\bin/claude.cmd"}, fs::path("C:\\bin/claude.cmd")},
        {"claude.EXE", {"C:\\bin/claude.EXE"}, fs::path("C:\\bin/claude.EXE")},
        // the bare file without an extension is no program on Windows
        {"claude", {"C:\\bin/claude"}, std::nullopt},
        {"", {"C:\\bin/.cmd"}, std::nullopt},
        {"..\\claude", {"C:\\bin/..\\claude.cmd"}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_program(c.name, "C:\\npm;C:\\bin", windows, present(c.files)), c.want) << c.name;
}

// A trailing ';' is common in a Windows PATH: it must not make the current
// folder (a project anyone may have written) a place the host is taken from.
TEST(ProgramSearch, WindowsSkipsEmptyEntries) {
    const SearchRules windows{';', pathext_extensions(std::nullopt), false};
    EXPECT_EQ(search_program("claude", "C:\\bin;;", windows, present({"./claude.cmd"})), std::nullopt);
    EXPECT_EQ(search_program("claude", ";C:\\bin", windows, present({"./claude.cmd", "C:\\bin/claude.exe"})),
              fs::path("C:\\bin/claude.EXE"));
}

TEST(ProgramSearch, PosixTriesOnlyTheBareNameAndEmptyEntriesAreTheCurrentFolder) {
    EXPECT_EQ(search_program("git", "/a:/b", SearchRules{}, present({"/b/git", "/a/git.cmd"})), fs::path("/b/git"));
    EXPECT_EQ(search_program("git", "/a::/b", SearchRules{}, present({"./git", "/b/git"})), fs::path("./git"));
    EXPECT_EQ(search_program("a/git", "/b", SearchRules{}, present({"/b/a/git"})), std::nullopt);
}

TEST(ProgramSearch, BatchScriptsAreKnownByTheirExtension) {
    EXPECT_TRUE(is_batch_script("C:\\npm\\claude.cmd"));
    EXPECT_TRUE(is_batch_script("C:\\npm\\CLAUDE.CMD"));
    EXPECT_TRUE(is_batch_script("run.Bat"));
    EXPECT_FALSE(is_batch_script("C:\\bin\\claude.exe"));
    EXPECT_FALSE(is_batch_script("C:\\cmd\\claude"));
    EXPECT_FALSE(is_batch_script("cmd"));
}

}  // namespace
}  // namespace quill::platform
