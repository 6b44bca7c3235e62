/*
 * Checks the agents registry, a SQLite file at roost/.registry, through register_perch,
 * unregister_perch, lookup_address and lookup_pid. Each call here opens the registry again, so a
 * test sees only what earlier calls wrote to disk. A row holds id, address, pid and start time.
 * Registering records the calling process's pid and leaves at most one row per id and per address.
 */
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
    // A new temporary root for each test, so no rows carry over from another test.
    StateDir home = StateDir::at(test::make_temp_dir());
    fs::path dir = home.root() / "roost";  // named only: made by the first open
    const std::uint32_t me = platform::current_pid();

    // Opened anew on each call, like the functions under test, so the count covers only rows
    // already written.
    std::int64_t rows() {
        auto c = open_registry(home);
        auto s = c->prepare("SELECT COUNT(*) FROM agents");
        EXPECT_TRUE(*s->step());
        return *s->int64_at(0);
    }
    // Writes the pid directly, to give lookup_pid values that register_perch itself never stores.
    void set_pid(const std::string& id, std::int64_t pid) {
        auto c = open_registry(home);
        ASSERT_TRUE(sqlite::execute(*c, "UPDATE agents SET pid = ?1 WHERE id = ?2", pid, id));
    }
};

TEST_F(Registry, FirstOpenCreatesTheTableAndLaterOnesKeepRows) {
    ASSERT_FALSE(fs::exists(dir / ".registry"));
    // The registry file comes from the first write, not from making the StateDir.
    ASSERT_TRUE(register_perch(home, "alice", "127.0.0.1:50123"));
    EXPECT_TRUE(fs::exists(dir / ".registry"));
    auto c = open_registry(home);
    ASSERT_TRUE(c);
    auto s = c->prepare("SELECT name FROM pragma_table_info('agents') ORDER BY cid");
    std::vector<std::string> names;
    while (*s->step()) names.push_back(*s->text_at(0));
    EXPECT_EQ(names, (std::vector<std::string>{"id", "address", "pid", "started"}));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(lookup_address(home, "alice"), "127.0.0.1:50123");
    EXPECT_EQ(lookup_pid(home, "alice"), me);
}

TEST_F(Registry, RegisteringAgainReplacesTheRow) {
    ASSERT_TRUE(register_perch(home, "alice", "127.0.0.1:1000"));
    // Changing the pid first shows that re-registering rewrites it to this process's pid, not only
    // the address.
    set_pid("alice", 77);
    ASSERT_TRUE(register_perch(home, "alice", "127.0.0.1:2000"));
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(lookup_address(home, "alice"), "127.0.0.1:2000");
    EXPECT_EQ(lookup_pid(home, "alice"), me);
    auto c = open_registry(home);
    auto s = c->prepare("SELECT started FROM agents WHERE id = 'alice'");
    ASSERT_TRUE(*s->step());
    EXPECT_FALSE(s->text_at(0)->empty());
}

TEST_F(Registry, AnAddressBelongsToOnePerchOnly) {
    ASSERT_TRUE(register_perch(home, "stale", "127.0.0.1:3000"));
    ASSERT_TRUE(register_perch(home, "other", "127.0.0.1:4000"));
    // Taking address 3000 removes the row of stale, which held it, and leaves other as it was.
    ASSERT_TRUE(register_perch(home, "fresh", "127.0.0.1:3000"));
    EXPECT_EQ(lookup_address(home, "stale"), std::nullopt);
    EXPECT_EQ(lookup_address(home, "other"), "127.0.0.1:4000");
    EXPECT_EQ(lookup_address(home, "fresh"), "127.0.0.1:3000");
}

TEST_F(Registry, UnregisteringRemovesOnlyTheOwnersRow) {
    ASSERT_TRUE(register_perch(home, "alice", "127.0.0.1:1000"));
    // me + 1 does not own the row, so it stays: removal needs both the id and the owning pid to
    // match, and a missing row still counts as success.
    EXPECT_TRUE(unregister_perch(home, "alice", me + 1));
    EXPECT_EQ(lookup_address(home, "alice"), "127.0.0.1:1000");
    EXPECT_TRUE(unregister_perch(home, "alice", me));
    EXPECT_EQ(lookup_address(home, "alice"), std::nullopt);
    EXPECT_EQ(lookup_pid(home, "alice"), std::nullopt);
    EXPECT_TRUE(unregister_perch(home, "alice", me));  // no row: still success
    EXPECT_TRUE(unregister_perch(home, "never", me));
    EXPECT_EQ(rows(), 0);
}

// The stored value is a signed 64-bit integer, but lookup_pid answers only within 0..4294967295.
// So -1 and 4294967296 give nothing, while the same row's address is still read.
TEST_F(Registry, PidsOutsideTheUnsignedRangeReadAsNothing) {
    ASSERT_TRUE(register_perch(home, "alice", "127.0.0.1:1000"));
    for (const std::int64_t pid : {std::int64_t{-1}, std::int64_t{4294967296}}) {
        set_pid("alice", pid);
        EXPECT_EQ(lookup_pid(home, "alice"), std::nullopt);
        EXPECT_EQ(lookup_address(home, "alice"), "127.0.0.1:1000");
    }
    set_pid("alice", 4294967295);
    EXPECT_EQ(lookup_pid(home, "alice"), 4294967295u);
}

TEST_F(Registry, MissingFolderFailsWritesAndReadsNothing) {
    // A roost removed after its StateDir made it is not made again by the registry.
    const fs::path gone = home.roost();
    fs::remove_all(gone);
    // Neither writes nor removals make the missing roost again; reads give nothing rather than an
    // error.
    EXPECT_FALSE(register_perch(home, "alice", "127.0.0.1:1"));
    EXPECT_FALSE(unregister_perch(home, "alice", me));
    EXPECT_EQ(lookup_address(home, "alice"), std::nullopt);
    EXPECT_EQ(lookup_pid(home, "alice"), std::nullopt);
    EXPECT_FALSE(fs::exists(gone));
}

// Whatever stands at the registry's path in place of a file (a folder, a link to
// a folder or to a database elsewhere) would fail every open, and so every poll:
// it is moved aside whole, untouched, and a fresh registry takes its place.
TEST_F(Registry, AnythingButAFileInItsPlaceIsSetAsideAndTheRegistryStartsAfresh) {
    // A separate registry that the planted link points into, checked after the loop for any
    // change.
    const StateDir elsewhere_state = StateDir::at(test::make_temp_dir());
    const fs::path elsewhere = elsewhere_state.roost();
    ASSERT_TRUE(register_perch(elsewhere_state, "outsider", "127.0.0.1:9"));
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
        const StateDir here_state = StateDir::at(test::make_temp_dir());
        const fs::path here = here_state.roost();
        const fs::path at = here / ".registry";
        c.plant(at, elsewhere);
        // Read without following links, so that a link is compared as a link with what is found
        // set aside.
        const auto planted = fs::symlink_status(at).type();

        // This first register moves the planted entry to a name starting with .registry.corrupt-
        // and creates a regular file at .registry.
        ASSERT_TRUE(register_perch(here_state, "alice", "127.0.0.1:50123"));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at)));
        EXPECT_EQ(lookup_address(here_state, "alice"), "127.0.0.1:50123");
        std::vector<fs::path> kept;
        for (const auto& e : fs::directory_iterator(here))
            if (e.path().filename().string().starts_with(".registry.corrupt-")) kept.push_back(e.path());
        ASSERT_EQ(kept.size(), 1u);
        // Exactly one entry was set aside, of the planted type, and a planted folder still holds
        // its file.
        EXPECT_EQ(fs::symlink_status(kept[0]).type(), planted);
        if (planted == fs::file_type::directory) {
            EXPECT_EQ(test::slurp(kept[0] / "note"), "kept");
        }
        fs::remove_all(here_state.root());
    }
    // Nothing is done through a link: its target is as it was.
    EXPECT_TRUE(fs::is_directory(elsewhere / "folder"));
    EXPECT_EQ(lookup_address(elsewhere_state, "outsider"), "127.0.0.1:9");
    EXPECT_EQ(lookup_address(elsewhere_state, "alice"), std::nullopt);
    fs::remove_all(elsewhere_state.root());
}

}  // namespace
}  // namespace quill
