// The "nothing waiting" hint: believed only while it can be, withdrawn by every
// change that makes a row wait, and written only under the spool's write lock.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/spool.h"
#include "common/spool_hint.h"
#include "common/sqlite.h"
#include "common/time.h"
#include "support/spool_reads.h"
#include "support/temp_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using spool_hint::FilesStamp;

TEST(SpoolHintText, IsBelievedOnlyWhenWholeAndForTheSameFiles) {
    const FilesStamp stamp{4096, 1700000000123456789, 41232, 1700000000223456789};
    const std::string text = spool_hint::format_hint(stamp);
    EXPECT_TRUE(spool_hint::hint_holds(text, stamp));
    struct Case {
        const char* what;
        std::string text;
        FilesStamp now;
    };
    const Case cases[] = {
        {"database grew", text, {8192, stamp.db_time, stamp.log_size, stamp.log_time}},
        {"database rewritten", text, {stamp.db_size, stamp.db_time + 1, stamp.log_size, stamp.log_time}},
        {"log grew", text, {stamp.db_size, stamp.db_time, stamp.log_size + 4120, stamp.log_time}},
        {"log rewritten in place", text, {stamp.db_size, stamp.db_time, stamp.log_size, stamp.log_time + 1}},
        {"log gone", text, {stamp.db_size, stamp.db_time, -1, 0}},
        {"cut short by a crash", text.substr(0, text.size() - 1), stamp},
        {"cut mid-number", text.substr(0, text.size() - 4), stamp},
        {"empty", "", stamp},
        {"another format", "quill-nothing-waiting-2" + text.substr(text.find(' ')), stamp},
        {"trailing bytes", text + "x", stamp},
    };
    for (const auto& c : cases) EXPECT_FALSE(spool_hint::hint_holds(c.text, c.now)) << c.what;
}

// The hint vouches only when written in a later tick of the file clock than the
// database and its log alike: a write to either in the hint's own tick (or after
// it) would leave that file's time as the hint recorded it.
TEST(SpoolHintTick, IsNotedAfterOnlyWhenLaterThanTheDatabaseAndTheLog) {
    constexpr std::int64_t t = 1700000000123456789;
    struct Case {
        const char* what;
        std::int64_t hint_time;
        FilesStamp stamp;
        bool after;
    };
    const Case cases[] = {
        {"later than both", t + 1, {4096, t, 41232, t}, true},
        {"database in the same tick", t, {4096, t, 41232, t - 1}, false},
        {"database later", t, {4096, t + 1, 41232, t - 1}, false},
        {"log in the same tick", t, {4096, t - 1, 41232, t}, false},
        {"log later", t, {4096, t - 1, 41232, t + 1}, false},
        {"both in the same tick", t, {4096, t, 41232, t}, false},
        {"no log, later than the database", t + 1, {4096, t, -1, 0}, true},
        {"no log, database in the same tick", t, {4096, t, -1, 0}, false},
        {"no log, database later", t, {4096, t + 1, -1, 0}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(spool_hint::noted_after(c.hint_time, c.stamp), c.after) << c.what;
}

class SpoolHint : public ::testing::Test {
protected:
    StateDir home = StateDir::at(test::make_temp_dir());
    fs::path base = home.root() / "roost";
    fs::path folder = base / "alice";

    Spool open() {
        auto s = Spool::open(home, "alice");
        if (!s) throw std::runtime_error(s.error().message);
        return std::move(*s);
    }
    bool hint_on_disk() const { return fs::exists(fs::symlink_status(spool_hint::hint_file(folder))); }
};

TEST_F(SpoolHint, AnEmptySpoolIsNotedAndBelieved) {
    auto spool = open();
    EXPECT_FALSE(spool_hint::nothing_waiting(home.disk(), folder)) << "no hint yet";
    ASSERT_EQ(spool.note_nothing_waiting(), true);
    EXPECT_TRUE(spool_hint::nothing_waiting(home.disk(), folder));
}

TEST_F(SpoolHint, AWaitingRowIsNeverNotedAsNothing) {
    auto spool = open();
    ASSERT_TRUE(spool.store("bob", "hi", /*deferred=*/true));
    EXPECT_EQ(spool.note_nothing_waiting(), false);
    EXPECT_FALSE(hint_on_disk());
    EXPECT_FALSE(spool_hint::nothing_waiting(home.disk(), folder));
}

// Each change that makes a row wait takes the hint away itself, whatever the
// files' stamps would say.
TEST_F(SpoolHint, EveryChangeThatMakesARowWaitWithdrawsTheHint) {
    auto spool = open();
    ASSERT_EQ(spool.note_nothing_waiting(), true);
    ASSERT_TRUE(spool.store("bob", "one"));
    EXPECT_FALSE(hint_on_disk()) << "store";
    EXPECT_FALSE(spool_hint::nothing_waiting(home.disk(), folder));

    auto taken = spool.take_one(Waiting::All);
    ASSERT_TRUE(taken && *taken);
    ASSERT_EQ(spool.note_nothing_waiting(), true);
    ASSERT_TRUE(spool.put_back((*taken)->id));
    EXPECT_FALSE(hint_on_disk()) << "put back";
    EXPECT_EQ(*spool.pending_count(Waiting::All), 1);

    auto again = spool.take_one(Waiting::All);
    ASSERT_TRUE(again && *again);
    ASSERT_EQ(spool.note_nothing_waiting(), true);
    const auto stored = spool.store_acknowledged_by("bob", "two", std::chrono::steady_clock::now() + std::chrono::seconds(5),
                                                    [] { return true; });
    ASSERT_TRUE(stored && *stored);
    EXPECT_FALSE(hint_on_disk()) << "acknowledged store";

    ASSERT_TRUE(take_all(spool, Waiting::All));
    ASSERT_EQ(spool.note_nothing_waiting(), true);
    ASSERT_TRUE(spool.store_ahead("bob", "three"));
    EXPECT_FALSE(hint_on_disk()) << "store ahead";
    EXPECT_EQ(*spool.pending_count(Waiting::All), 1);
}

// A writer that knows nothing of the hint (an older quill) still voids it: the
// files it changed no longer match.
TEST_F(SpoolHint, AWriterUnawareOfTheHintStillVoidsIt) {
    {
        auto spool = open();
        ASSERT_EQ(spool.note_nothing_waiting(), true);
    }
    auto raw = open_spool(home, "alice");
    ASSERT_TRUE(raw);
    ASSERT_TRUE(sqlite::execute(*raw,
                                "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                "VALUES (?1, ?2, ?3, 0, 0)",
                                "bob", "from an older writer", now_epoch_secs()));
    ASSERT_TRUE(hint_on_disk());
    EXPECT_FALSE(spool_hint::nothing_waiting(home.disk(), folder));
}

// A clock that moves in ticks gives a write in the tick the hint was noted in the
// very time the hint recorded, and a log that a checkpoint emptied is written
// again from its start, so its size stays too: the older writer's row must not
// hide behind an unchanged stamp.
TEST_F(SpoolHint, AWriterUnawareOfTheHintInTheSameClockTickStillVoidsIt) {
    auto raw = open_spool(home, "alice");
    ASSERT_TRUE(raw);
    const auto insert = [&](const char* body) {
        return sqlite::execute(*raw,
                               "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                               "VALUES (?1, ?2, ?3, 0, 1)",
                               "bob", body, now_epoch_secs());
    };
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(insert("fills the log"));
    ASSERT_TRUE(raw->exec("DELETE FROM messages"));
    ASSERT_TRUE(raw->exec("PRAGMA wal_checkpoint(RESTART)"));
    const fs::path log = folder / "spool.db-wal";
    const auto log_size = fs::file_size(log);

    auto spool = open();
    ASSERT_EQ(spool.note_nothing_waiting(), true);
    const auto tick = fs::last_write_time(log);
    ASSERT_TRUE(insert("from an older writer"));
    ASSERT_EQ(fs::file_size(log), log_size) << "the fixture needs the log reused in place";
    // All in one tick: the log's write, the hint noted after it, the older write.
    fs::last_write_time(log, tick);
    fs::last_write_time(spool_hint::hint_file(folder), tick);
    ASSERT_TRUE(hint_on_disk());
    EXPECT_FALSE(spool_hint::nothing_waiting(home.disk(), folder));
}

// A connection that already has the log open writes on through whatever now
// stands at its name; the stamp would see only a link's own entry, which such a
// write leaves as it was. No such stamp is trusted.
TEST_F(SpoolHint, ALogThatIsALinkIsNoStamp) {
    auto spool = open();
    ASSERT_TRUE(fs::exists(folder / "spool.db-wal"));
    const fs::path real = base / "elsewhere-wal";
    fs::rename(folder / "spool.db-wal", real);
    fs::create_symlink(real, folder / "spool.db-wal");
    EXPECT_EQ(spool.note_nothing_waiting(), false);
    EXPECT_FALSE(spool_hint::nothing_waiting(home.disk(), folder));
}

TEST_F(SpoolHint, IsNotWrittenWhileAnotherHoldsTheWriteLockAndIsNotWaitedFor) {
    auto spool = open();
    auto other = open_spool(home, "alice");
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(spool.note_nothing_waiting(), false);
    // Waiting would take the spool's usual 30 s busy wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_FALSE(hint_on_disk());
    ASSERT_TRUE(other->exec("ROLLBACK"));
    // The lock's wait is back for what follows.
    EXPECT_TRUE(spool.store("bob", "after"));
}

TEST_F(SpoolHint, AHintThatIsALinkIsNotBelieved) {
    auto spool = open();
    ASSERT_EQ(spool.note_nothing_waiting(), true);
    const fs::path real = base / "elsewhere";
    fs::rename(spool_hint::hint_file(folder), real);
    fs::create_symlink(real, spool_hint::hint_file(folder));
    EXPECT_FALSE(spool_hint::nothing_waiting(home.disk(), folder));
}

}  // namespace
}  // namespace quill
