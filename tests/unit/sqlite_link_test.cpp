// A database in the state directory is never opened through a link: a planted
// spool.db or .registry pointing elsewhere must not let a write land there.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/sqlite.h"
#include "platform/safe_file.h"
#include "support/fresh_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

class SqliteLink : public test::FreshHome {};

TEST_F(SqliteLink, IsLinkSeesOnlyTheNameItself) {
    const fs::path file = root() / "file";
    test::spit(file, "x");
    fs::create_symlink(file, root() / "to-file");
    fs::create_symlink(root() / "gone", root() / "dangling");
    fs::create_directory_symlink(root(), root() / "to-folder");
    const std::pair<fs::path, bool> cases[] = {
        {file, false}, {root(), false}, {root() / "missing", false},
        {root() / "to-file", true}, {root() / "dangling", true}, {root() / "to-folder", true},
    };
    for (const auto& [path, link] : cases) EXPECT_EQ(platform::is_link(path), link) << path;
}

TEST_F(SqliteLink, ALinkedDatabaseIsRefusedAndItsTargetUntouched) {
    const fs::path target = root() / "elsewhere.db";
    ASSERT_TRUE(sqlite::Connection::open(target));
    const auto size = fs::file_size(target);
    fs::create_symlink(target, root() / "spool.db");
    fs::create_symlink(root() / "not-yet.db", root() / ".registry");
    EXPECT_FALSE(sqlite::Connection::open(root() / "spool.db"));
    EXPECT_FALSE(sqlite::Connection::open(root() / ".registry"));
    EXPECT_FALSE(fs::exists(root() / "not-yet.db")) << "a dangling link must not create its target";
    EXPECT_EQ(fs::file_size(target), size);
}

// Only the name itself is refused: a database in a folder reached through a link
// (a home folder or state directory behind one) opens like any other, and a link
// at the name is still refused there.
TEST_F(SqliteLink, ADatabaseBelowALinkedFolderOpens) {
    fs::create_directories(root() / "real" / "roost");
    fs::create_directory_symlink(root() / "real", root() / "linked");
    const fs::path db = root() / "linked" / "roost" / "spool.db";
    auto opened = sqlite::Connection::open(db);
    ASSERT_TRUE(opened) << opened.error().message;
    ASSERT_TRUE(opened->exec("CREATE TABLE t(x)"));
    EXPECT_TRUE(fs::is_regular_file(root() / "real" / "roost" / "spool.db"));

    const fs::path target = root() / "real" / "elsewhere.db";
    ASSERT_TRUE(sqlite::Connection::open(target));
    fs::create_symlink(target, root() / "real" / "roost" / ".registry");
    EXPECT_FALSE(sqlite::Connection::open(root() / "linked" / "roost" / ".registry"));
}

}  // namespace
}  // namespace quill
