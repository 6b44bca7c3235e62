// Opening a spool and storing messages in it.
#include "common/spool.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "common/id_validate.h"
#include "common/roost.h"
#include "common/spool_hint.h"
#include "common/spool_sql.h"
#include "common/time.h"
#include "platform/disk.h"
#include "platform/safe_file.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using Sync = sqlite::Connection::Sync;

// Many senders may store into one spool at once (every agent writing to one that
// is away): a sender waits its turn this long rather than fail the send.
constexpr auto kBusyTimeout = std::chrono::milliseconds(30000);

// Longer than one tick of any file system clock met (Windows' is about 16 ms).
constexpr auto kHintTickWait = std::chrono::milliseconds(100);

// Puts the usual wait for the spool's lock back as it goes out of scope: whatever
// happens, later operations on this spool wait as long as any other.
struct UsualBusyWait {
    sqlite::Connection& db;
    ~UsualBusyWait() { (void)db.set_busy_timeout(kBusyTimeout); }
};

DbResult<bool> has_column(sqlite::Connection& db, std::string_view column) {
    auto stmt = db.prepare("SELECT 1 FROM pragma_table_info('messages') WHERE name = ?1");
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, column);
    return stmt->step();
}

// Brings any earlier spool (or a new file) to the current schema.
DbResult<void> migrate(sqlite::Connection& db) {
    if (auto r = db.exec(spool_sql::CREATE_TABLE); !r) return r;
    for (const auto& [column, sql] : spool_sql::MIGRATIONS) {
        auto present = has_column(db, column);
        if (!present) return std::unexpected(present.error());
        if (!*present)
            if (auto r = db.exec(sql); !r) return r;
    }
    for (const char* sql : spool_sql::INDEXES)
        if (auto r = db.exec(sql); !r) return r;
    return {};
}

DbResult<sqlite::Connection> open_spool_at(std::string_view id, const fs::path& base_dir) {
    if (!has_perch_id_chars(id)) return std::unexpected(DbError{0, "Invalid perch id: " + std::string(id)});
    const fs::path dir = base_dir / std::string(id);
    if (auto made = ensure_dir(dir); !made) return std::unexpected(DbError{0, made.error()});
    // A perch folder that is a link, or another user's, would put the messages
    // (and the marker) wherever it points.
    if (!platform::is_own_plain_dir(dir))
        return std::unexpected(DbError{0, fmt::format("perch folder {} is a symbolic link or not ours", dir.string())});
    return sqlite::open_versioned(StateDir::in_perch(dir, StateDir::PerchFile::Spool), spool_sql::SCHEMA_VERSION, &migrate, kBusyTimeout);
}

}  // namespace

DbResult<Spool> Spool::open(const StateDir& state, std::string_view id) {
    const fs::path base_dir = state.roost();
    auto connection = open_spool_at(id, base_dir);
    if (!connection) return std::unexpected(connection.error());
    return Spool(std::move(*connection), std::string(id), base_dir / std::string(id), state.disk());
}

DbResult<sqlite::Statement*> Spool::statement(const char* sql) {
    for (auto& [key, stmt] : statements_)
        if (key == sql) {
            stmt.reset();
            return &stmt;
        }
    auto stmt = db_.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    statements_.emplace_back(sql, std::move(*stmt));
    return &statements_.back().second;
}

DbResult<void> Spool::sync(Sync mode) {
    if (sync_ == mode) return {};
    if (auto r = db_.set_sync(mode); !r) return r;
    sync_ = mode;
    return {};
}

// The marker sits beside the database that holds the message; never written
// through a link.
void Spool::touch_marker() const { (void)disk_->touch(roost::has_messages_marker(dir_)); }

DbResult<void> Spool::insert(std::string_view from, std::string_view body, bool deferred) {
    if (auto r = sync(Sync::Full); !r) return r;
    auto stmt = statement(deferred ? spool_sql::INSERT_DEFERRED : spool_sql::INSERT);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind_all(from, body, now_epoch_secs(), std::int64_t{0});
    auto r = (*stmt)->run();
    (*stmt)->reset();
    if (!r) return std::unexpected(r.error());
    return {};
}

DbResult<std::int64_t> Spool::insert_ahead(std::string_view from, std::string_view body, std::int64_t delivered) {
    auto below = statement(spool_sql::ID_AHEAD);
    if (!below) return std::unexpected(below.error());
    auto found = (*below)->step();
    if (!found) {
        (*below)->reset();
        return std::unexpected(found.error());
    }
    const auto id = (*below)->int64_at(0);
    (*below)->reset();
    if (!id) return std::unexpected(id.error());
    auto stmt = statement(spool_sql::INSERT_AT);
    if (!stmt) return std::unexpected(stmt.error());
    (*stmt)->bind_all(*id, from, body, now_epoch_secs(), delivered);
    auto r = (*stmt)->run();
    (*stmt)->reset();
    if (!r) return std::unexpected(r.error());
    return *id;
}

DbResult<void> Spool::withdraw_hint() {
    const fs::path hint = spool_hint::hint_file(dir_);
    // A hint left standing would hide the row from the hooks: no store without it
    // gone. The Disk frees the name even while a hook is reading the hint.
    if (auto removed = disk_->remove(hint); !removed)
        return std::unexpected(DbError{0, fmt::format("cannot remove {}: {}", hint.string(), removed.error().message)});
    return {};
}

DbResult<bool> Spool::note_nothing_waiting() {
    // Never waits: a reader must not be held up by a writer for a hint, and the
    // next one that finds the lock free writes it.
    if (auto r = db_.set_busy_timeout(std::chrono::milliseconds(0)); !r) return std::unexpected(r.error());
    const UsualBusyWait restore{db_};
    // Holding the write lock, no store can fall between the count and the hint.
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return sqlite::is_busy(tx.error()) ? DbResult<bool>(false) : std::unexpected(tx.error());
    auto waiting = pending_count(Waiting::All);
    if (!waiting) return std::unexpected(waiting.error());
    if (*waiting != 0) return false;
    const auto stamp = spool_hint::read_stamp(*disk_, dir_);
    if (!stamp) return false;
    const fs::path hint = spool_hint::hint_file(dir_);
    // The hint counts only once its own time is past the files' (see noted_after):
    // written in the tick of the last store, it is written again in the next tick.
    // Still holding the lock, so a sender waits one tick of the file clock at most.
    const auto give_up = std::chrono::steady_clock::now() + kHintTickWait;
    while (true) {
        if (!disk_->remove(hint) || !disk_->write_new(hint, spool_hint::format_hint(*stamp))) return false;
        const auto written = disk_->stat(hint);
        if (!written) return false;
        if (spool_hint::noted_after(written->modified.time_since_epoch().count(), *stamp)) break;
        if (std::chrono::steady_clock::now() >= give_up) {
            (void)disk_->remove(hint);  // a clock set back: no hint rather than a useless one
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;  // the transaction changed nothing; it ends as `tx` does
}

DbResult<void> Spool::store(std::string_view from, std::string_view body, bool deferred) {
    if (auto r = sync(Sync::Full); !r) return r;
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = withdraw_hint(); !r) return r;
    if (auto r = insert(from, body, deferred); !r) return r;
    if (auto r = tx->commit(); !r) return r;
    touch_marker();
    return {};
}

DbResult<std::int64_t> Spool::store_ahead(std::string_view from, std::string_view body) {
    if (auto r = sync(Sync::Full); !r) return std::unexpected(r.error());
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = withdraw_hint(); !r) return std::unexpected(r.error());
    auto id = insert_ahead(from, body, 0);
    if (!id) return id;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    touch_marker();
    return id;
}

DbResult<std::int64_t> Spool::store_set_aside(std::string_view from, std::string_view body) {
    // Nothing waits because of it: the hint and the marker stay as they are.
    if (auto r = sync(Sync::Full); !r) return std::unexpected(r.error());
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    auto id = insert_ahead(from, body, -1);
    if (!id) return id;
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return id;
}

DbResult<bool> Spool::store_acknowledged_by(std::string_view from, std::string_view body,
                                            std::chrono::steady_clock::time_point deadline,
                                            const std::function<bool()>& acknowledge) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto r = db_.set_busy_timeout(std::max(left, std::chrono::milliseconds(0))); !r)
        return std::unexpected(r.error());
    const UsualBusyWait restore{db_};
    if (auto r = sync(Sync::Full); !r) return std::unexpected(r.error());
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = withdraw_hint(); !r) return std::unexpected(r.error());
    if (auto r = insert(from, body, false); !r) return std::unexpected(r.error());
    if (!acknowledge()) return false;  // rolled back as `tx` ends
    // From the acknowledgement on the sender keeps no copy: a commit that fails
    // must not take the message with it. Tried once more with the usual wait (a
    // refused commit leaves the transaction open), then, rolled back, stored anew.
    if (auto r = tx->commit(); !r) {
        (void)db_.set_busy_timeout(kBusyTimeout);
        if (auto again = tx->commit(); !again) {
            { const sqlite::Transaction dropped = std::move(*tx); }
            if (auto stored = store(from, body); !stored) return std::unexpected(stored.error());
            return true;
        }
    }
    touch_marker();
    return true;
}

DbResult<void> spool_message(const StateDir& state, std::string_view target, std::string_view from,
                             std::string_view body) {
    auto spool = Spool::open(state, target);
    if (!spool) return std::unexpected(spool.error());
    return spool->store(from, body);
}

DbResult<void> spool_message_deferred(const StateDir& state, std::string_view target, std::string_view from,
                                      std::string_view body) {
    auto spool = Spool::open(state, target);
    if (!spool) return std::unexpected(spool.error());
    return spool->store(from, body, /*deferred=*/true);
}

DbResult<bool> spool_message_acknowledged_by(const StateDir& state, std::string_view target, std::string_view from,
                                             std::string_view body, std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& acknowledge) {
    auto spool = Spool::open(state, target);
    if (!spool) return std::unexpected(spool.error());
    return spool->store_acknowledged_by(from, body, deadline, acknowledge);
}

}  // namespace quill
