#include <gtest/gtest.h>

#include <filesystem>

#include "common/registry.h"
#include "common/sqlite.h"
#include "platform/process.h"
#include "support/temp_home.h"
#include "support/fresh_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

class Registry : public ::testing::Test {
protected:
    fs::path dir = test::make_temp_dir();
    const std::uint32_t me = platform::current_pid();

    std::int64_t rows() {
        auto c = open_registry(dir);
        auto s = c->prepare("SELECT COUNT(*) FROM agents");
        EXPECT_TRUE(*s->step());
        return *s->int64_at(0);
    }
    void set_pid(const std::string& id, std::int64_t pid) {
        auto c = open_registry(dir);
        ASSERT_TRUE(sqlite::execute(*c, "UPDATE agents SET pid = ?1 WHERE id = ?2", pid, id));
    }
};

TEST_F(Registry, FirstOpenCreatesTheTableAndLaterOnesKeepRows) {
    ASSERT_FALSE(fs::exists(dir / ".registry"));
    ASSERT_TRUE(register_perch("alice", "127.0.0.1:50123", dir));
    EXPECT_TRUE(fs::exists(dir / ".registry"));
    auto c = open_registry(dir);
    ASSERT_TRUE(c);
    auto s = c->prepare("SELECT name FROM pragma_table_info('agents') ORDER BY cid");
    std::vector<std::string> names;
    while (*s->step()) names.push_back(*s->text_at(0));
    EXPECT_EQ(names, (std::vector<std::string>{"id", "address", "pid", "started"}));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(lookup_address("alice", dir), "127.0.0.1:50123");
    EXPECT_EQ(lookup_pid("alice", dir), me);
}

TEST_F(Registry, RegisteringAgainReplacesTheRow) {
    ASSERT_TRUE(register_perch("alice", "127.0.0.1:1000", dir));
    set_pid("alice", 77);
    ASSERT_TRUE(register_perch("alice", "127.0.0.1:2000", dir));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(lookup_address("alice", dir), "127.0.0.1:2000");
    EXPECT_EQ(lookup_pid("alice", dir), me);
    auto c = open_registry(dir);
    auto s = c->prepare("SELECT started FROM agents WHERE id = 'alice'");
    ASSERT_TRUE(*s->step());
    EXPECT_FALSE(s->text_at(0)->empty());
}

TEST_F(Registry, AnAddressBelongsToOnePerchOnly) {
    ASSERT_TRUE(register_perch("stale", "127.0.0.1:3000", dir));
    ASSERT_TRUE(register_perch("other", "127.0.0.1:4000", dir));
    ASSERT_TRUE(register_perch("fresh", "127.0.0.1:3000", dir));
    EXPECT_EQ(lookup_address("stale", dir), std::nullopt);
    EXPECT_EQ(lookup_address("other", dir), "127.0.0.1:4000");
    EXPECT_EQ(lookup_address("fresh", dir), "127.0.0.1:3000");
}

TEST_F(Registry, UnregisteringRemovesOnlyTheOwnersRow) {
    ASSERT_TRUE(register_perch("alice", "127.0.0.1:1000", dir));
    EXPECT_TRUE(unregister_perch("alice", me + 1, dir));
    EXPECT_EQ(lookup_address("alice", dir), "127.0.0.1:1000");
    EXPECT_TRUE(unregister_perch("alice", me, dir));
    EXPECT_EQ(lookup_address("alice", dir), std::nullopt);
    EXPECT_EQ(lookup_pid("alice", dir), std::nullopt);
    EXPECT_TRUE(unregister_perch("alice", me, dir));  // no row: still success
    EXPECT_TRUE(unregister_perch("never", me, dir));
    EXPECT_EQ(rows(), 0);
}

TEST_F(Registry, PidsOutsideTheUnsignedRangeReadAsNothing) {
    ASSERT_TRUE(register_perch("alice", "127.0.0.1:1000", dir));
    for (const std::int64_t pid : {std::int64_t{-1}, std::int64_t{4294967296}}) {
        set_pid("alice", pid);
        EXPECT_EQ(lookup_pid("alice", dir), std::nullopt);
        EXPECT_EQ(lookup_address("alice", dir), "127.0.0.1:1000");
    }
    set_pid("alice", 4294967295);
    EXPECT_EQ(lookup_pid("alice", dir), 4294967295u);
}

TEST_F(Registry, MissingFolderFailsWritesAndReadsNothing) {
    const fs::path gone = dir / "missing";
    EXPECT_FALSE(register_perch("alice", "127.0.0.1:1", gone));
    EXPECT_FALSE(unregister_perch("alice", me, gone));
    EXPECT_EQ(lookup_address("alice", gone), std::nullopt);
    EXPECT_EQ(lookup_pid("alice", gone), std::nullopt);
    EXPECT_FALSE(fs::exists(gone));
}

// Whatever stands at the registry's path in place of a file (a folder, a link to
// a folder or to a database elsewhere) would fail every open, and so every poll:
// it is moved aside whole, untouched, and a fresh registry takes its place.
TEST_F(Registry, AnythingButAFileInItsPlaceIsSetAsideAndTheRegistryStartsAfresh) {
    const fs::path elsewhere = test::make_temp_dir();
    ASSERT_TRUE(register_perch("outsider", "127.0.0.1:9", elsewhere));
    fs::create_directory(elsewhere / "folder");
    struct Case {
        const char* what;
        void (*plant)(const fs::path& at, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"a folder with a file in it",
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             test::spit(at / "note", "kept");
         }},
        {"a link to a folder", [](const fs::path& at, const fs::path& e) { fs::create_directory_symlink(e / "folder", at); }},
        {"a link to a database elsewhere",
         [](const fs::path& at, const fs::path& e) { fs::create_symlink(e / ".registry", at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path here = test::make_temp_dir();
        const fs::path at = here / ".registry";
        c.plant(at, elsewhere);
        const auto planted = fs::symlink_status(at).type();

        ASSERT_TRUE(register_perch("alice", "127.0.0.1:50123", here));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        EXPECT_EQ(lookup_address("alice", here), "127.0.0.1:50123");
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(here))
            if (e.path().filename().string().starts_with(".registry.corrupt-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), planted);
        if (planted == fs::file_type::directory) {
            EXPECT_EQ(test::slurp(kept[0] / "note"), "kept");
        }
        fs::remove_all(here);
    }
    // Nothing is done through a link: its target is as it was.
    EXPECT_TRUE(fs::is_directory(elsewhere / "folder"));
    EXPECT_EQ(lookup_address("outsider", elsewhere), "127.0.0.1:9");
    EXPECT_EQ(lookup_address("alice", elsewhere), std::nullopt);
    fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace quill
