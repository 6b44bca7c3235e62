// The pending-message read that a poll makes on every cycle (count the waiting
// messages that are not deferred, then drain them) on a spool holding a million
// delivered rows, against the same read on an empty spool. Runs in-process
// through the library, so only the database work is timed.
#include <sqlite3.h>

#include <ctime>
#include <stdexcept>

#include "common/roost.h"
#include "common/spool.h"
#include "measure.h"
#include "proc.h"

namespace bench {
namespace {

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
        std::string msg = err ? err : "unknown error";
        sqlite3_free(err);
        throw std::runtime_error(std::string("sqlite: ") + sql + ": " + msg);
    }
}

// Adds `rows` delivered rows in one transaction, straight through SQLite.
void add_delivered_rows(const std::filesystem::path& db_path, int rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open(db_path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + db_path.string());
    sqlite3_busy_timeout(db, 5000);
    exec(db, "BEGIN IMMEDIATE");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO messages (from_id, body, created_at, ttl_seconds, delivered, deferred) "
                       "VALUES ('bench', ?1, ?2, 0, 1, 0)",
                       -1, &st, nullptr);
    const auto now = static_cast<sqlite3_int64>(std::time(nullptr));
    for (int i = 0; i < rows; ++i) {
        const std::string body = "delivered message number " + std::to_string(i);
        sqlite3_bind_text(st, 1, body.c_str(), static_cast<int>(body.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(st, 2, now);
        if (sqlite3_step(st) != SQLITE_DONE) throw std::runtime_error("insert failed");
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    exec(db, "COMMIT");
    sqlite3_close(db);
}

// One read as a one-shot command does it (open the spool, count, take); throws
// when the library reports an error or finds a message where none waits.
void read_once(const std::string& id) {
    auto spool = quill::Spool::open(quill::StateDir::from_environment(), id);
    if (!spool) throw std::runtime_error("opening the spool failed on " + id);
    const auto count = spool->pending_count(quill::Waiting::NotDeferred);
    if (!count || *count != 0) throw std::runtime_error("pending count failed on " + id);
    const auto taken = spool->take_one(quill::Waiting::NotDeferred);
    if (!taken || *taken) throw std::runtime_error("take failed on " + id);
}

// Times `n` reads of each spool, alternating, so both see the same machine state.
std::pair<Summary, Summary> time_reads(const std::string& a, const std::string& b, int n) {
    for (int i = 0; i < 5; ++i) {
        read_once(a);
        read_once(b);
    }
    std::vector<double> ms_a, ms_b;
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        read_once(a);
        ms_a.push_back(to_ms(Clock::now() - t0));
        t0 = Clock::now();
        read_once(b);
        ms_b.push_back(to_ms(Clock::now() - t0));
    }
    return {summarize(ms_a), summarize(ms_b)};
}

}  // namespace

std::vector<Row> measure_read(const Context& ctx) {
    const int rows = ctx.count(1'000'000);
    const int n = ctx.count(200);
    const std::string empty_id = "bench-read-empty", full_id = "bench-read-million";
    // Opening through the library first lays down the table and whatever indexes it keeps.
    read_once(empty_id);
    read_once(full_id);
    add_delivered_rows(quill::StateDir::from_environment().perch(full_id) / "spool.db", rows);

    const auto [empty, full] = time_reads(empty_id, full_id, n);
    const std::string reads = std::to_string(n) + " reads (open the spool, count and drain the messages not deferred)";
    return {
        {"5a", "pending-message read, empty spool, " + reads, format_ms(empty.median), format_ms(empty.p99),
         format_ratio(empty.median, ctx.floor.median), format_ratio(empty.p99, ctx.floor.p99), "", ""},
        {"5b", "pending-message read, " + format_count(rows) + " delivered rows, " + reads + " (ratios: to 5a)",
         format_ms(full.median), format_ms(full.p99), format_ratio(full.median, empty.median),
         format_ratio(full.p99, empty.p99), "median ≤ 1.5× 5a", verdict_text(full.median <= 1.5 * empty.median)},
    };
}

}  // namespace bench
