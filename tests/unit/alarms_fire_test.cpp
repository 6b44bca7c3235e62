// Firing stores alarms in the real spool, so these tests read the spool file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "common/roost.h"
#include "platform/env.h"
#include "common/time.h"
#include "quill/alarms.h"
#include "support/fixed_clock.h"
#include "support/fresh_home.h"
#include "support/recording_disk.h"
#include "support/temp_home.h"
#include "support/tz.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using i64 = std::int64_t;

struct Row {
    std::string from, body;
};

// The undelivered rows of a perch's spool, oldest first; none when there is no spool.
std::vector<Row> spool_rows(std::string_view id) {
    std::vector<Row> rows;
    const fs::path db_path = test::scratch_state().roost() / std::string(id) / "spool.db";
    if (!fs::exists(db_path)) return rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << db_path;
        return rows;
    }
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT from_id, body FROM messages WHERE delivered = 0 ORDER BY id", -1, &st,
                           nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.push_back({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                            reinterpret_cast<const char*>(sqlite3_column_text(st, 1))});
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class Firing : public test::FreshHome {
protected:
    void SetUp() override {
        test::FreshHome::SetUp();
        platform::unset_env("VEY_TRACE");
        path = pulse_file_path(state(), id);
    }
    void TearDown() override {
        platform::unset_env("VEY_TRACE");
        test::FreshHome::TearDown();
    }

    // Every time these tests compare is exact: the clock stands still.
    const test::FixedClock clock{1778423520};
    const std::string id = "alarm-agent";
    fs::path path;
    AlarmDrainNotes notes;
};

TEST_F(Firing, FireAlarmSpoolsATimedPulseFromTheAgentItself) {
    ::testing::internal::CaptureStderr();
    test::with_tz("UTC0", [&] { fire_alarm(state(), {now_epoch_secs() - 5, "stretch\nand \"breathe\""}, id); });
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "quiet unless tracing";
    const auto rows = spool_rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].from, id);
    EXPECT_EQ(rows[0].body,
              "TIMED PULSE (target=2026-05-10T14:31:55+00:00; fired=2026-05-10T14:32:00+00:00): stretch\nand "
              "\"breathe\"");
    EXPECT_TRUE(fs::exists(state().perch(id) / ".has-messages"));
}

TEST_F(Firing, AnAlarmTooFarOutToShowStillFires) {
    fire_alarm(state(), {std::numeric_limits<i64>::min(), "ancient"}, id);
    const auto rows = spool_rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.starts_with("TIMED PULSE (target=epoch -9223372036854775808; fired=")) << rows[0].body;
}

TEST_F(Firing, AFailedStoreIsReportedAndNeverReachesTheCaller) {
    // A file where the perch folder belongs: the spool cannot be opened.
    std::ofstream(state().roost() / id) << "in the way";
    ::testing::internal::CaptureStderr();
    EXPECT_NO_THROW(fire_alarm(state(), {1, "x"}, id));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(err.starts_with("[FIRE-ERROR] spool write failed for " + id + ": ") ||
                err.starts_with("[FIRE-PANIC] " + id + ": "))
        << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// A due alarm the spool will not take is not lost: it stays in the list and the
// file, due, and the drain says how many it kept; once the spool takes it, it goes.
TEST_F(Firing, AnAlarmThatCannotBeStoredStaysForTheNextDrain) {
    const i64 now = now_epoch_secs();
    const std::vector<AlarmEntry> all = {{now - 5, "due"}, {now + 3600, "later"}};
    std::vector<AlarmEntry> cache = all;
    write_back(platform::system_disk(), path, cache);
    std::ofstream(state().roost() / id) << "in the way";  // the perch folder cannot be made
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(drain_due_into_cache(state(), cache, id, path, notes), 1u);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(id), std::string::npos) << err;
    EXPECT_EQ(cache, all);
    EXPECT_EQ(load_with_mtime(platform::system_disk(), path).entries, all);

    fs::remove(state().roost() / id);
    EXPECT_EQ(drain_due_into_cache(state(), cache, id, path, notes), 0u);
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
    EXPECT_EQ(load_with_mtime(platform::system_disk(), path).entries, cache);
    const auto rows = spool_rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.ends_with("): due"));
}

TEST_F(Firing, AnAlarmDueThisSecondFiresAndOneASecondLaterWaits) {
    const i64 now = now_epoch_secs();
    std::vector<AlarmEntry> cache = {{now, "on the dot"}, {now + 1, "next second"}};
    write_back(platform::system_disk(), path, cache);
    drain_due_into_cache(state(), cache, id, path, notes);
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 1, "next second"}}));
    const auto rows = spool_rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.ends_with("): on the dot"));
}

TEST_F(Firing, DrainFiresDueRewritesFileAndShrinksCache) {
    const i64 now = now_epoch_secs();
    std::vector<AlarmEntry> cache = {{now - 5, "fired one"}, {now + 7200, "future one"}};
    write_back(platform::system_disk(), path, cache);
    drain_due_into_cache(state(), cache, id, path, notes);
    EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 7200, "future one"}}));
    const std::string text = slurp(path);
    EXPECT_NE(text.find("future one"), std::string::npos);
    EXPECT_EQ(text.find("fired one"), std::string::npos);
    const auto rows = spool_rows(id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0].body.starts_with("TIMED PULSE (target="));
    EXPECT_EQ(rows[0].from, id);
}

// The file is what fires, not the cache: a file gone or emptied since the cache
// was loaded holds no alarm, and none is fired or written back.
TEST_F(Firing, AFileGoneOrEmptiedSinceTheCacheWasLoadedFiresNothing) {
    const i64 now = now_epoch_secs();
    for (const auto& content : {std::optional<std::string>(), std::optional<std::string>(" \n")}) {
        fs::remove(path);
        if (content) std::ofstream(path, std::ios::binary) << *content;
        std::vector<AlarmEntry> cache = {{now - 5, "fired one"}, {now + 7200, "future one"}};
        EXPECT_EQ(drain_due_into_cache(state(), cache, id, path, notes), 0u);
        EXPECT_TRUE(cache.empty());
        EXPECT_EQ(fs::exists(path), content.has_value());
        if (content) {
            EXPECT_EQ(slurp(path), *content);
        }
    }
    EXPECT_TRUE(spool_rows(id).empty());
}

// Two polls of one perch each hold the list they loaded. The one that waited on
// the lock while the other fired must not fire the same alarms from its stale list.
TEST_F(Firing, TwoHoldersOfOneListFireEachDueAlarmOnce) {
    const i64 now = now_epoch_secs();
    write_back(platform::system_disk(), path, {{now - 5, "first"}, {now - 1, "second"}, {now + 3600, "later"}});
    std::vector<AlarmEntry> one = load_with_mtime(platform::system_disk(), path).entries;
    std::vector<AlarmEntry> two = one;
    drain_due_into_cache(state(), one, id, path, notes);
    drain_due_into_cache(state(), two, id, path, notes);
    const auto rows = spool_rows(id);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_TRUE(rows[0].body.ends_with("): first"));
    EXPECT_TRUE(rows[1].body.ends_with("): second"));
    const std::vector<AlarmEntry> left = {{now + 3600, "later"}};
    EXPECT_EQ(one, left);
    EXPECT_EQ(two, left) << "the stale holder takes up the file's list";
    EXPECT_EQ(load_with_mtime(platform::system_disk(), path).entries, left);
}

TEST_F(Firing, AnAlarmAddedAfterTheCacheWasLoadedSurvivesTheWriteBack) {
    const i64 now = now_epoch_secs();
    write_back(platform::system_disk(), path, {{now - 5, "due"}, {now + 7200, "pending"}});
    std::vector<AlarmEntry> cache = load_with_mtime(platform::system_disk(), path).entries;
    // Another process adds two alarms: a repeat of the due one, and a new one.
    write_back(platform::system_disk(), path,
               {{now - 5, "due"}, {now + 7200, "pending"}, {now - 5, "due"}, {now + 60, "added"}});
    drain_due_into_cache(state(), cache, id, path, notes);
    // What fires is what the file holds: both due entries, the added repeat too.
    const std::vector<AlarmEntry> want = {{now + 7200, "pending"}, {now + 60, "added"}};
    EXPECT_EQ(load_with_mtime(platform::system_disk(), path).entries, want);
    EXPECT_EQ(cache, want) << "the cache is the list that was written";
    EXPECT_EQ(spool_rows(id).size(), 2u);
    drain_due_into_cache(state(), cache, id, path, notes);
    EXPECT_EQ(spool_rows(id).size(), 2u);
    EXPECT_EQ(load_with_mtime(platform::system_disk(), path).entries, want);
}

// A file the poll cannot read is the user's to recover: never rewritten, said once.
TEST_F(Firing, AFileThatCannotBeReadIsNeverWrittenOver) {
    const i64 now = now_epoch_secs();
    std::vector<AlarmEntry> cache = {{now - 5, "due"}, {now + 3600, "later"}};
    std::ofstream(path, std::ios::binary) << "[{\"epoch\": 1, \"message\": \"half writ";
    ::testing::internal::CaptureStderr();
    drain_due_into_cache(state(), cache, id, path, notes);
    drain_due_into_cache(state(), cache, id, path, notes);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(slurp(path), "[{\"epoch\": 1, \"message\": \"half writ");
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find("cannot be read"), std::string::npos) << err;
    EXPECT_TRUE(cache.empty());
}

// A Disk that will not give the lock on one file, as when the lock file cannot be
// opened for want of permission (which the root user running tests always has).
class LockRefusingDisk : public test::RecordingDisk {
public:
    explicit LockRefusingDisk(fs::path refused) : refused_(std::move(refused)) {}
    bool refusing = true;
    platform::FsResult<platform::FileLock> lock(const fs::path& p) override {
        if (refusing && p.lexically_normal() == refused_.lexically_normal())
            return std::unexpected(platform::FsError{"lock", p, "refused by the test",
                                                     std::make_error_code(std::errc::permission_denied)});
        return RecordingDisk::lock(p);
    }

private:
    fs::path refused_;
};

// Without the lock nothing fires (every poll of the perch would fire the same
// alarms): the due alarms stay due in the cache and the file, the drain counts
// them as left for later, and the failure is said once however often the drain
// tries. Once the lock can be taken they fire, once, and a later failure is said anew.
TEST_F(Firing, DueAlarmsWaitForALockThatCannotBeTaken) {
    const fs::path lock_file = state().alarm_lock_file(id);
    LockRefusingDisk refusing_disk(lock_file);
    struct Case {
        const char* name;
        std::function<void()> block;    // takes the lock out of reach
        std::function<void()> unblock;  // gives it back
        bool refused_disk;              // the drain goes through refusing_disk
    };
    const Case cases[] = {
        {"a folder at the lock's name",
         [&] {
             fs::remove(lock_file);  // the lock file a drain that took the lock left behind
             fs::create_directory(lock_file);
         },
         [&] { fs::remove(lock_file); }, false},
        {"a link at the lock's name",
         [&] {
             fs::remove(lock_file);
             std::ofstream(root() / "elsewhere.lock") << "";
             fs::create_symlink(root() / "elsewhere.lock", lock_file);
         },
         [&] { fs::remove(lock_file); }, false},
        {"a lock file that may not be opened", [&] { refusing_disk.refusing = true; },
         [&] { refusing_disk.refusing = false; }, true},
    };
    const i64 now = now_epoch_secs();
    std::size_t fired = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StateDir drained = c.refused_disk ? StateDir::at(state().root(), refusing_disk) : state();
        const std::vector<AlarmEntry> all = {{now - 5, c.name}, {now + 3600, "later"}};
        write_back(platform::system_disk(), path, all);
        const std::string text = slurp(path);
        AlarmDrainNotes own;
        for (int episode = 0; episode < 2; ++episode) {
            std::vector<AlarmEntry> cache = all;
            c.block();
            ::testing::internal::CaptureStderr();
            for (int turn = 0; turn < 3; ++turn) EXPECT_EQ(drain_due_into_cache(drained, cache, id, path, own), 1u);
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("alarms of " + id + " wait until the alarm file's lock can be taken"),
                      std::string::npos)
                << err;
            EXPECT_EQ(cache, all);
            EXPECT_EQ(slurp(path), text);
            EXPECT_EQ(spool_rows(id).size(), fired);
            c.unblock();
            if (episode == 1) break;
            EXPECT_EQ(drain_due_into_cache(drained, cache, id, path, own), 0u);
            EXPECT_EQ(cache, (std::vector<AlarmEntry>{{now + 3600, "later"}}));
            EXPECT_EQ(load_with_mtime(platform::system_disk(), path).entries, cache);
            const auto rows = spool_rows(id);
            ASSERT_EQ(rows.size(), ++fired);
            EXPECT_TRUE(rows.back().body.ends_with(std::string("): ") + c.name)) << rows.back().body;
            write_back(platform::system_disk(), path, all);
        }
    }
}

TEST_F(Firing, NothingDueLeavesCacheAndFileAlone) {
    const i64 now = now_epoch_secs();
    std::vector<AlarmEntry> cache = {{now + 3600, "later"}};
    write_back(platform::system_disk(), path, cache);
    const auto before = fs::last_write_time(path);
    const std::string text = slurp(path);
    drain_due_into_cache(state(), cache, id, path, notes);
    EXPECT_EQ(fs::last_write_time(path), before);
    EXPECT_EQ(slurp(path), text);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(spool_rows(id).empty());
}

TEST_F(Firing, AnEmptyCacheCreatesNoFile) {
    std::vector<AlarmEntry> cache;
    drain_due_into_cache(state(), cache, id, path, notes);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(spool_rows(id).empty());
}

TEST_F(Firing, TraceLinesFollowTheSwitch) {
    const i64 now = now_epoch_secs();
    struct Case {
        std::optional<std::string> value;
        bool on;
    };
    const Case cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}};
    for (const auto& c : cases) {
        if (c.value)
            platform::set_env("VEY_TRACE", *c.value);
        else
            platform::unset_env("VEY_TRACE");
        std::vector<AlarmEntry> cache = {{now - 1, "ping \"x\""}, {now + 3600, "later"}};
        write_back(platform::system_disk(), path, cache);
        ::testing::internal::CaptureStderr();
        drain_due_into_cache(state(), cache, id, path, notes);
        std::vector<AlarmEntry> empty;
        drain_due_into_cache(state(), empty, id, path, notes);
        const std::string err = ::testing::internal::GetCapturedStderr();
        if (!c.on) {
            EXPECT_EQ(err, "") << c.value.value_or("(unset)");
            continue;
        }
        for (const std::string& want :
             {std::string("[DRAIN-DEBUG] called with 2 entries\n"),
              fmt::format("[DRAIN-DEBUG] now_secs()={}, ", now),
              fmt::format(", entries: [({}, \"ping \\\"x\\\"\"), ({}, \"later\")]\n", now - 1, now + 3600),
              fmt::format("[FIRE] epoch={} target=", now - 1), std::string(" message=ping \"x\"\n"),
              "[FIRE] spooled to " + id + "\n", std::string("[DRAIN-DEBUG] fired=1, remaining=1\n"),
              std::string("[DRAIN-DEBUG] called with 0 entries\n[DRAIN-DEBUG] cache empty, returning early\n")})
            EXPECT_NE(err.find(want), std::string::npos) << "missing: " << want << "\nin:\n" << err;
    }
}

}  // namespace
}  // namespace quill
