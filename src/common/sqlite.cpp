#include "common/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "platform/safe_file.h"

namespace quill::sqlite {
namespace {

// About 128 KiB of log: about the most a new connection reads to rebuild its index.
constexpr int kShortLogPages = 32;
// SQLite's own automatic checkpoint threshold, kept for long-lived connections.
constexpr int kPassiveCheckpointPages = 1000;

}  // namespace

bool is_busy(const DbError& error) {
    const int primary = error.code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

bool is_corrupt(const DbError& error) {
    const int primary = error.code & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

// ---- Connection ------------------------------------------------------------

struct Connection::Checkpointing {
    int frames = 0;  // in the write-ahead log after this connection's last commit
};

namespace {

// Runs after every commit in write-ahead-log mode, in place of SQLite's own
// automatic checkpoint (which it replaces, so it does the same job).
int note_log_length(void* arg, sqlite3* db, const char* name, int frames) {
    static_cast<Connection::Checkpointing*>(arg)->frames = frames;
    if (frames >= kPassiveCheckpointPages)
        (void)sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    // The commit has happened whatever the checkpoint did.
    return SQLITE_OK;
}

}  // namespace

// Most commands are one short process, and a process that opens a database no
// other process has open rebuilds its index of the write-ahead log by reading
// every frame written since the log last started over. A plain checkpoint does
// not shorten that read: the next opener's rebuilt index counts every frame as
// not yet copied, so the log would only grow. So a connection that has left the
// log long empties it (a TRUNCATE checkpoint) as it closes, once per process
// rather than at every commit. It does not wait for anyone: when another
// process is reading or writing, a later closer does it.
void Connection::close() {
    if (db_ == nullptr) return;
    if (checkpointing_ && checkpointing_->frames >= kShortLogPages) {
        sqlite3_busy_timeout(db_, 0);
        (void)sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    }
    sqlite3_wal_hook(db_, nullptr, nullptr);
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), checkpointing_(std::move(other.checkpointing_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        checkpointing_ = std::move(other.checkpointing_);
    }
    return *this;
}

DbError Connection::error(int code) const {
    const char* text = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    return DbError{code, text != nullptr ? text : sqlite3_errstr(code)};
}

namespace {

// SQLite's no-follow flag refuses a link anywhere on the way to the file, not only
// at its name: a state directory below a linked folder (a home folder reached
// through one, say) would open no database at all. So SQLite is handed the name in
// its folder's resolved form; the name itself is still never a link. A folder that
// cannot be resolved is left as given, for the open to fail as it would.
std::filesystem::path in_resolved_folder(const std::filesystem::path& file) {
    std::error_code ec;
    const auto folder = std::filesystem::canonical(file.has_parent_path() ? file.parent_path() : ".", ec);
    if (ec) return file;
    return folder / file.filename();
}

}  // namespace

DbResult<Connection> Connection::open(const std::filesystem::path& file) {
    Connection connection;
    // Never through a link: a database planted as a link elsewhere is refused.
    // SQLite's own no-follow flag does nothing on Windows, where a symbolic link
    // or junction is refused here first, as the other file primitives do, and
    // the file SQLite then opened is checked again below.
    if (platform::is_link(file)) return std::unexpected(DbError{SQLITE_CANTOPEN, "unable to open database file"});
    // The name goes as UTF-8 (what SQLite expects on every system).
    const std::filesystem::path name = in_resolved_folder(file);
    const int rc = sqlite3_open_v2(name.string().c_str(), &connection.db_,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW, nullptr);
    if (rc != SQLITE_OK) {
        if (connection.db_ == nullptr) return std::unexpected(DbError{rc, sqlite3_errstr(rc)});
        return std::unexpected(connection.error(rc));
    }
    // The check above goes by name: a link put there before SQLite opened it would
    // pass. Where SQLite hands out the file it opened (Windows), that file must be
    // the one standing at the name itself.
    void* handle = nullptr;
    if (sqlite3_file_control(connection.db_, "main", SQLITE_FCNTL_WIN32_GET_HANDLE, &handle) == SQLITE_OK &&
        handle != nullptr && !platform::handle_is_file_at(handle, name))
        return std::unexpected(DbError{SQLITE_CANTOPEN, "unable to open database file"});
    sqlite3_extended_result_codes(connection.db_, 0);
    // SQLite's own checkpoint on close deletes the write-ahead log: it needs the
    // whole database to itself (under many concurrent writers that turns into
    // long lock waits) and makes the next opener create and sync the log again.
    // close() keeps the log short instead.
    sqlite3_db_config(connection.db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    connection.checkpointing_ = std::make_unique<Checkpointing>();
    sqlite3_wal_hook(connection.db_, &note_log_length, connection.checkpointing_.get());
    return connection;
}

DbResult<std::int64_t> Connection::user_version() {
    auto stmt = prepare("PRAGMA user_version");
    if (!stmt) return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::int64_t{0};
    return stmt->int64_at(0);
}

DbResult<void> Connection::set_sync(Sync sync) {
    return exec(sync == Sync::Full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
}

namespace {

// One attempt, its transaction ended (committed or rolled back) before it returns.
DbResult<void> migrate_once(Connection& db, std::int64_t version, DbResult<void> (*migrate)(Connection&)) {
    auto tx = Transaction::begin_immediate(db);
    if (!tx) return std::unexpected(tx.error());
    auto again = db.user_version();
    if (!again) return std::unexpected(again.error());
    if (*again >= version) return {};  // another process migrated meanwhile
    if (auto m = migrate(db); !m) return m;
    if (auto s = db.exec("PRAGMA user_version = " + std::to_string(version)); !s) return s;
    return tx->commit();
}

}  // namespace

DbResult<Connection> open_versioned(const std::filesystem::path& file, std::int64_t version,
                                    DbResult<void> (*migrate)(Connection&), std::chrono::milliseconds busy) {
    auto connection = Connection::open(file);
    if (!connection) return connection;
    // The busy timeout goes first: switching a fresh file to WAL takes a lock, and
    // without a timeout a process that meets another one there fails at once.
    if (auto r = connection->set_busy_timeout(busy); !r) return std::unexpected(r.error());
    // Some schema races are reported busy at once rather than waited out.
    const auto give_up = std::chrono::steady_clock::now() + busy;
    auto current = connection->user_version();
    for (auto pause = std::chrono::milliseconds(1);
         !current && is_busy(current.error()) && std::chrono::steady_clock::now() < give_up;
         pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        std::this_thread::sleep_for(pause);
        current = connection->user_version();
    }
    if (!current) return std::unexpected(current.error());
    if (*current >= version) return connection;

    if (auto r = connection->exec_retrying_busy("PRAGMA journal_mode=WAL", busy); !r)
        return std::unexpected(r.error());
    for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
        auto done = migrate_once(*connection, version, migrate);
        if (done) return connection;
        if (!is_busy(done.error()) || std::chrono::steady_clock::now() >= give_up) return std::unexpected(done.error());
        std::this_thread::sleep_for(pause);
    }
}

DbResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
    const auto ms = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, 0x7FFFFFFF);
    const int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

DbResult<void> Connection::exec(const std::string& sql) {
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
    return {};
}

DbResult<void> Connection::exec_retrying_busy(const std::string& sql, std::chrono::milliseconds budget) {
    const auto give_up = std::chrono::steady_clock::now() + budget;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        auto r = exec(sql);
        if (r || !is_busy(r.error()) || std::chrono::steady_clock::now() >= give_up) return r;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

DbResult<Statement> Connection::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        auto e = error(rc);
        sqlite3_finalize(stmt);
        return std::unexpected(std::move(e));
    }
    return Statement(db_, stmt);
}


// ---- Statement -------------------------------------------------------------

Statement::~Statement() {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)), bind_error_(other.bind_error_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_ != nullptr) sqlite3_finalize(stmt_);
        db_ = other.db_;
        stmt_ = std::exchange(other.stmt_, nullptr);
        bind_error_ = other.bind_error_;
    }
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    const int rc = sqlite3_bind_int64(stmt_, index, value);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
    // A non-null pointer even for the empty text: an empty sender is stored as '', never NULL.
    const char* data = value.data() != nullptr ? value.data() : "";
    const int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    if (rc != SQLITE_OK && bind_error_ == 0) bind_error_ = rc;
    return *this;
}

DbResult<bool> Statement::step() {
    if (bind_error_ != 0) return std::unexpected(DbError{bind_error_, sqlite3_errstr(bind_error_)});
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    const char* text = sqlite3_errmsg(db_);
    return std::unexpected(DbError{rc, text != nullptr ? text : sqlite3_errstr(rc)});
}

void Statement::reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    bind_error_ = 0;
}

DbResult<std::int64_t> Statement::run() {
    for (;;) {
        auto more = step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    return sqlite3_changes64(db_);
}

DbResult<std::int64_t> Statement::int64_at(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER)
        return std::unexpected(DbError{SQLITE_MISMATCH, "Invalid column type at index " + std::to_string(column)});
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

DbResult<std::string> Statement::text_at(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT)
        return std::unexpected(DbError{SQLITE_MISMATCH, "Invalid column type at index " + std::to_string(column)});
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    const int size = sqlite3_column_bytes(stmt_, column);
    return std::string(data != nullptr ? data : "", static_cast<std::size_t>(size));
}

// ---- Transaction -----------------------------------------------------------

Transaction::~Transaction() {
    if (open_) (void)connection_->exec("ROLLBACK");
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}

DbResult<Transaction> Transaction::begin_immediate(Connection& connection) {
    Transaction t(connection);
    if (auto r = connection.exec("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    t.open_ = true;
    return t;
}

DbResult<void> Transaction::commit() {
    auto r = connection_->exec("COMMIT");
    // A failed COMMIT leaves the transaction open; the destructor rolls it back.
    if (r) open_ = false;
    return r;
}

}  // namespace quill::sqlite
