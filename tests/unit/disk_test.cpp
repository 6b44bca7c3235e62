#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/disk.h"
#include "support/fork_child.h"
#include "support/temp_home.h"

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

// A scratch folder holding a file elsewhere that a planted link points at: no
// operation may reach it through the link.
class SystemDisk : public testing::Test {
protected:
    void SetUp() override {
        dir_ = test::make_temp_dir("quill-disk-");
        outside_ = dir_ / "outside.txt";
        ASSERT_TRUE(disk().write_new(outside_, "secret").has_value());
        fs::create_symlink(outside_, dir_ / "link");
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    static Disk& disk() { return system_disk(); }
    std::string outside_text() const { return disk().read(outside_).value_or("<unreadable>"); }

    fs::path dir_;
    fs::path outside_;
};

TEST_F(SystemDisk, WritesReadsAppendsAndReplacesPlainFiles) {
    const fs::path f = dir_ / "record";
    ASSERT_TRUE(disk().write_new(f, "one").has_value());
    EXPECT_FALSE(disk().write_new(f, "two").has_value()) << "a second writer must not claim the same name";
    ASSERT_TRUE(disk().append(f, "+more").has_value());
    EXPECT_EQ(disk().read(f).value_or(""), "one+more");
    ASSERT_TRUE(disk().replace(f, "whole").has_value());
    EXPECT_EQ(disk().read(f).value_or(""), "whole");
    ASSERT_TRUE(disk().write(f, "in place").has_value());
    EXPECT_EQ(disk().read(f).value_or(""), "in place");
    ASSERT_TRUE(disk().touch(f).has_value());
    EXPECT_EQ(disk().read(f).value_or("x"), "");
    EXPECT_EQ(disk().stat(f).value_or(Entry{EntryKind::Other}).kind, EntryKind::File);
    ASSERT_TRUE(disk().remove(f).has_value());
    EXPECT_EQ(disk().stat(f).value_or(Entry{EntryKind::Other}).kind, EntryKind::Missing);
    EXPECT_TRUE(disk().remove(f).has_value()) << "nothing there is no error";
    // A replace leaves no temporary name behind.
    ASSERT_TRUE(disk().replace(f, "again").has_value());
    std::size_t names = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++names;
    EXPECT_EQ(names, 3u);  // outside.txt, link, record
}

// A file's size and last write time come with its kind, in the standard
// library's terms (the nothing-waiting hint written by one version is compared by
// another), and a link's are its own, never its target's.
TEST_F(SystemDisk, StatTellsAFilesSizeAndTimeAndALinksOwn) {
    const fs::path f = dir_ / "record";
    ASSERT_TRUE(disk().write_new(f, "12345").has_value());
    const auto past = fs::file_time_type::clock::now() - std::chrono::hours(50);
    fs::last_write_time(f, past);
    fs::last_write_time(outside_, past);
    const auto file = disk().stat(f);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->kind, EntryKind::File);
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->modified, fs::last_write_time(f));
    EXPECT_EQ(file->modified, past);

    const auto link = disk().stat(dir_ / "link");
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(link->kind, EntryKind::Link);
    EXPECT_EQ(link->size, 0u);
    EXPECT_NE(link->modified, past) << "the target's time, read through the link";

    const auto folder = disk().stat(dir_);
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(folder->kind, EntryKind::Folder);
    EXPECT_EQ(folder->modified, fs::last_write_time(dir_));
    EXPECT_EQ(disk().stat(f / "below-a-file").value_or(Entry{EntryKind::Other}), Entry{});
}

// A hook may hold the nothing-waiting hint open while a store removes it and a
// reader writes it anew: neither may fail for that holder.
TEST_F(SystemDisk, AFileHeldOpenIsRemovedAndItsNameIsFreeAtOnce) {
    const fs::path f = dir_ / ".nothing-waiting";
    ASSERT_TRUE(disk().write_new(f, "old").has_value());
    std::ifstream holder(f, std::ios::binary);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(disk().remove(f).has_value());
    EXPECT_TRUE(disk().remove(f).has_value()) << "a second remove finds nothing, which is no error";
    ASSERT_TRUE(disk().write_new(f, "new").has_value()) << "the name is free while the old file is still open";
    EXPECT_EQ(disk().read(f).value_or(""), "new");
    std::string held;
    std::getline(holder, held);
    EXPECT_EQ(held, "old") << "the holder keeps reading what it opened";
}

TEST_F(SystemDisk, NoOperationGoesThroughALinkAtTheName) {
    const fs::path link = dir_ / "link";
    EXPECT_EQ(disk().stat(link).value_or(Entry{EntryKind::Other}).kind, EntryKind::Link);

    const auto read = disk().read(link);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().op, "read");
    EXPECT_EQ(read.error().path, link);
    EXPECT_FALSE(read.error().message.empty());

    EXPECT_FALSE(disk().write_new(link, "x").has_value());
    EXPECT_FALSE(disk().append(link, "x").has_value());
    EXPECT_FALSE(disk().write(link, "x").has_value());
    EXPECT_FALSE(disk().touch(link).has_value());
    EXPECT_EQ(outside_text(), "secret");

    // A replace puts a new file at the name; the link's target keeps its text.
    ASSERT_TRUE(disk().replace(link, "new").has_value());
    EXPECT_EQ(disk().stat(link).value_or(Entry{EntryKind::Other}).kind, EntryKind::File);
    EXPECT_EQ(outside_text(), "secret");

    // A removal takes the name away, never the target.
    fs::create_symlink(outside_, dir_ / "link2");
    ASSERT_TRUE(disk().remove(dir_ / "link2").has_value());
    EXPECT_EQ(outside_text(), "secret");
}

// One rule for "is it there", whatever stands at the name: the name itself is
// judged, so a link counts even when it leads nowhere.
TEST_F(SystemDisk, ExistsJudgesTheNameItself) {
    fs::create_directory(dir_ / "folder");
    fs::create_symlink(dir_ / "gone", dir_ / "dangling");
    const struct {
        const char* name;
        fs::path path;
        bool there;
    } cases[] = {
        {"a file", outside_, true},
        {"a folder", dir_ / "folder", true},
        {"a link to a file", dir_ / "link", true},
        {"a link that leads nowhere", dir_ / "dangling", true},
        {"nothing", dir_ / "missing", false},
        {"under a folder that is missing", dir_ / "missing" / "x", false},
        {"under a file", outside_ / "x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(disk().exists(c.path), c.there) << c.name;
}

// A rename moves the name: what stood at the target is replaced, and a link is
// moved as a link, its target untouched.
TEST_F(SystemDisk, RenameMovesTheNameItself) {
    ASSERT_TRUE(disk().write_new(dir_ / "a", "fresh").has_value());
    ASSERT_TRUE(disk().write_new(dir_ / "b", "old").has_value());
    ASSERT_TRUE(disk().rename(dir_ / "a", dir_ / "b").has_value());
    EXPECT_FALSE(disk().exists(dir_ / "a"));
    EXPECT_EQ(disk().read(dir_ / "b").value_or(""), "fresh");

    ASSERT_TRUE(disk().rename(dir_ / "link", dir_ / "moved").has_value());
    EXPECT_EQ(disk().stat(dir_ / "moved").value_or(Entry{}).kind, EntryKind::Link);
    EXPECT_EQ(outside_text(), "secret");

    const auto missing = disk().rename(dir_ / "nothing", dir_ / "c");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().op, "rename");
    EXPECT_EQ(missing.error().path, dir_ / "nothing");
}

// A tree goes whole; a link inside it goes as a link, and what it leads to stays.
TEST_F(SystemDisk, RemoveTreeTakesAFolderWholeButNoLinksTarget) {
    const fs::path elsewhere = dir_ / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(disk().write_new(elsewhere / "kept", "mine").has_value());
    const fs::path tree = dir_ / "tree";
    fs::create_directories(tree / "inner" / "deeper");
    ASSERT_TRUE(disk().write_new(tree / "inner" / "deeper" / "f", "x").has_value());
    ASSERT_TRUE(disk().write_new(tree / "g", "y").has_value());
    fs::create_directory_symlink(elsewhere, tree / "inner" / "to-elsewhere");
    fs::create_symlink(outside_, tree / "to-outside");

    ASSERT_TRUE(disk().remove_tree(tree).has_value());
    EXPECT_FALSE(disk().exists(tree));
    EXPECT_EQ(disk().read(elsewhere / "kept").value_or(""), "mine");
    EXPECT_EQ(outside_text(), "secret");

    // A link at the top is removed itself; nothing there is no error.
    fs::create_directory_symlink(elsewhere, dir_ / "top-link");
    ASSERT_TRUE(disk().remove_tree(dir_ / "top-link").has_value());
    EXPECT_FALSE(disk().exists(dir_ / "top-link"));
    EXPECT_EQ(disk().read(elsewhere / "kept").value_or(""), "mine");
    EXPECT_TRUE(disk().remove_tree(dir_ / "top-link").has_value());
}

// A FIFO at a file's name is refused at once, whether or not something reads it:
// a plain open for writing would wait for a reader forever, and with a reader
// the bytes would go to it. Run in a child, so a wait that never ends fails the
// test instead of holding it.
TEST_F(SystemDisk, AFifoAtTheNameIsRefusedWithoutWaiting) {
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const bool read_end : {false, true}) {
        SCOPED_TRACE(read_end ? "something reads it" : "nothing reads it");
        const int reader = read_end ? ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        ASSERT_EQ(reader >= 0, read_end);
        const pid_t child = test::fork_child([&] {
            const bool refused = !disk().write(fifo, "w").has_value() && !disk().append(fifo, "a").has_value() &&
                                 !disk().touch(fifo).has_value() && !disk().read(fifo).has_value() &&
                                 !disk().write_new(fifo, "n").has_value();
            return refused ? 0 : 1;
        });
        EXPECT_EQ(test::wait_child(child, std::chrono::seconds(20)), 0) << "an operation waited or went through";
        if (reader >= 0) {
            char buf[8];
            EXPECT_LE(::read(reader, buf, sizeof buf), 0) << "bytes reached the reader";
            ::close(reader);
        }
    }
    EXPECT_EQ(disk().stat(fifo).value_or(Entry{}).kind, EntryKind::Other);
}

// A caller that must tell "the name is taken" or "nothing is there" from any
// other failure (claiming a fresh name, a missing source) reads it from the
// error's portable code, never from the message's wording.
TEST_F(SystemDisk, FailuresCarryThePortableReason) {
    struct Case {
        const char* name;
        FsResult<void> result;
        bool exists;
        bool missing;
    };
    const Case cases[] = {
        {"write_new over a file", disk().write_new(outside_, "x"), true, false},
        {"write_new over a link", disk().write_new(dir_ / "link", "x"), true, false},
        {"write_new in a missing folder", disk().write_new(dir_ / "none" / "f", "x"), false, true},
        {"write in a missing folder", disk().write(dir_ / "none" / "f", "x"), false, true},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.name;
        EXPECT_EQ(c.result.error().already_exists(), c.exists) << c.name;
        EXPECT_EQ(c.result.error().not_found(), c.missing) << c.name;
    }
    const auto missing = disk().read(dir_ / "absent");
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(missing.error().not_found());
    const auto linked = disk().read(dir_ / "link");
    ASSERT_FALSE(linked.has_value());
    EXPECT_FALSE(linked.error().not_found()) << "a link is there: it is refused, not missing";
    EXPECT_TRUE(linked.error().code) << "the refusal has its reason too";
}

TEST_F(SystemDisk, LockIsExclusiveAcrossHolders) {
    const fs::path lock_file = dir_ / "rec.lock";
    auto held = disk().lock(lock_file);
    ASSERT_TRUE(held.has_value()) << held.error().message;
    const auto second = disk().try_lock(lock_file);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().op, "try_lock");
    *held = FileLock();
    EXPECT_TRUE(disk().try_lock(lock_file).has_value());
    EXPECT_FALSE(disk().try_lock(dir_ / "link").has_value()) << "a lock file is never opened through a link";
}

// Shared holders each say "one of us runs": any number hold it at once, none
// beside an exclusive holder, and the question whether any holds it is answered
// without creating the file or following a link.
TEST_F(SystemDisk, SharedHoldersAreSeenUntilTheLastLetsGo) {
    const fs::path lock_file = dir_ / "polls.lock";
    const auto missing = disk().lock_held(lock_file);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().op, "lock_held");
    EXPECT_FALSE(fs::exists(lock_file)) << "asking created the file";

    auto first = disk().lock_shared(lock_file);
    auto second = disk().lock_shared(lock_file);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(disk().lock_held(lock_file).value_or(false), true);
    EXPECT_FALSE(disk().try_lock(lock_file).has_value()) << "an exclusive lock beside shared holders";
    *first = FileLock();
    EXPECT_EQ(disk().lock_held(lock_file).value_or(false), true) << "one holder is left";
    *second = FileLock();
    EXPECT_EQ(disk().lock_held(lock_file).value_or(true), false);
    EXPECT_TRUE(disk().try_lock(lock_file).has_value()) << "asking left the lock taken";

    EXPECT_FALSE(disk().lock_shared(dir_ / "link").has_value()) << "a lock file is never opened through a link";
    EXPECT_FALSE(disk().lock_held(dir_ / "link").has_value());
}

// Each process holds the mark of its own pid in one shared file: marks of
// different pids stand side by side, and another process sees whose is held,
// without taking it, creating the file or following a link, for as long as its
// holder lives.
TEST_F(SystemDisk, MarksOfDifferentPidsStandSideBySideAndAreSeenWhileHeld) {
    const fs::path marks = dir_ / ".marks";
    const auto missing = disk().mark_held(marks, 12);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().op, "mark_held");
    EXPECT_FALSE(fs::exists(marks)) << "asking created the file";

    auto twelve = disk().lock_mark(marks, 12);
    auto thirteen = disk().lock_mark(marks, 13);
    ASSERT_TRUE(twelve.has_value()) << twelve.error().message;
    ASSERT_TRUE(thirteen.has_value()) << thirteen.error().message;
    EXPECT_EQ(disk().mark_held(marks, 12).value_or(false), true);
    EXPECT_EQ(disk().mark_held(marks, 13).value_or(false), true);
    EXPECT_EQ(disk().mark_held(marks, 14).value_or(true), false);
    EXPECT_EQ(disk().mark_held(marks, 4294967295u).value_or(true), false);
    *twelve = FileLock();
    EXPECT_EQ(disk().mark_held(marks, 12).value_or(true), false);
    EXPECT_EQ(disk().mark_held(marks, 13).value_or(false), true) << "letting one go let another go";
    EXPECT_EQ(disk().mark_held(marks, 13).value_or(false), true) << "asking took it";
    EXPECT_EQ(fs::file_size(marks), 0u) << "a mark writes nothing";

    // Held by another process while it lives, and no longer once it has ended.
    test::Channel taken;
    test::Gate finish;
    const pid_t child = test::fork_child([&] {
        auto mark = disk().lock_mark(marks, static_cast<std::uint32_t>(::getpid()));
        taken.send(mark ? "taken" : "not taken");
        finish.pass();
        return 0;
    });
    ASSERT_EQ(taken.receive(), "taken");
    EXPECT_EQ(disk().mark_held(marks, static_cast<std::uint32_t>(child)).value_or(false), true);
    finish.open();
    ASSERT_EQ(test::wait_child(child), 0);
    EXPECT_EQ(disk().mark_held(marks, static_cast<std::uint32_t>(child)).value_or(true), false);

    EXPECT_FALSE(disk().lock_mark(dir_ / "link", 12).has_value()) << "a marks file is never opened through a link";
    EXPECT_FALSE(disk().mark_held(dir_ / "link", 12).has_value());
}

// A prefix read stops at its limit, and refuses what a whole read refuses.
TEST_F(SystemDisk, APrefixReadStopsAtItsLimit) {
    const fs::path file = dir_ / "long";
    ASSERT_TRUE(disk().write_new(file, std::string(200000, 'x') + "end").has_value());
    EXPECT_EQ(disk().read_prefix(file, 5).value_or("?"), "xxxxx");
    EXPECT_EQ(disk().read_prefix(file, 100000).value_or("?").size(), 100000u);
    EXPECT_EQ(disk().read_prefix(file, 1 << 20).value_or("?").size(), 200003u);
    EXPECT_EQ(disk().read_prefix(file, 0).value_or("?"), "");
    const auto linked = disk().read_prefix(dir_ / "link", 10);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(linked.error().op, "read_prefix");
    EXPECT_TRUE(disk().read_prefix(dir_ / "nothing", 10).error().not_found());
}

}  // namespace
}  // namespace quill::platform
