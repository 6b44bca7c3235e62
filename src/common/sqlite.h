#pragma once
// The one thin layer over SQLite that the registry and the spool share: a
// connection, a prepared statement and an IMMEDIATE transaction, each owning its
// handle (closed, finalized or rolled back on destruction). Values travel only as
// bound parameters, never spliced into SQL text. Errors are DbError with SQLite's
// result code and message.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/db_error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quill::sqlite {

class Statement;

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Opens `file` read-write, creating it when missing.
    static DbResult<Connection> open(const std::filesystem::path& file);

    // How long a statement waits for another connection's lock before it fails busy.
    DbResult<void> set_busy_timeout(std::chrono::milliseconds timeout);

    // Runs SQL that takes no parameters (rows it yields are discarded).
    DbResult<void> exec(const std::string& sql);
    // As exec, but when another process holds a lock that the busy handler cannot
    // wait out (SQLite reports some schema and journal-mode races at once), tries
    // again for up to `budget`.
    DbResult<void> exec_retrying_busy(const std::string& sql, std::chrono::milliseconds budget);

    DbResult<Statement> prepare(std::string_view sql);

    // The file's `PRAGMA user_version` (0 for a new file).
    DbResult<std::int64_t> user_version();

    // How commits reach the disk: Full syncs the write-ahead log at every commit
    // (a commit survives a power cut); Normal leaves that to the next checkpoint
    // (a commit survives the death of the process, and the file stays sound).
    enum class Sync { Full, Normal };
    DbResult<void> set_sync(Sync sync);

    DbError error(int code) const;

    // The state of the commit hook that keeps the write-ahead log short.
    struct Checkpointing;

private:
    void close();

    sqlite3* db_ = nullptr;
    // What the commit hook needs (it outlives moves of the connection).
    std::unique_ptr<Checkpointing> checkpointing_;
};

class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Positional parameters, 1-based like ?1. A failed bind is reported by step().
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, std::string_view value);

    // Binds each argument to ?1, ?2, ... in order.
    template <class... Args>
    Statement& bind_all(Args&&... args) {
        int index = 0;
        (bind(++index, std::forward<Args>(args)), ...);
        return *this;
    }

    // Advances: true when a row is ready, false when the statement has finished.
    DbResult<bool> step();
    // Back to before the first step with no values bound, ready to run again; a
    // statement left part-way through would keep its read of the file open.
    void reset();
    // Steps to the end; the number of rows changed.
    DbResult<std::int64_t> run();

    // Column readers that insist on the stored type: an INTEGER column for the
    // first, a TEXT column for the second (NULL is neither).
    DbResult<std::int64_t> int64_at(int column) const;
    DbResult<std::string> text_at(int column) const;

private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    int bind_error_ = 0;
};

// "BEGIN IMMEDIATE": takes the write lock before reading, so what the
// transaction reads cannot change under it. Rolled back unless committed.
class Transaction {
public:
    ~Transaction();
    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    static DbResult<Transaction> begin_immediate(Connection& connection);
    DbResult<void> commit();

private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_ = nullptr;
    bool open_ = false;
};

// Prepares `sql`, binds `args` to ?1.. and runs it: the number of rows changed.
template <class... Args>
DbResult<std::int64_t> execute(Connection& connection, std::string_view sql, Args&&... args) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind_all(std::forward<Args>(args)...);
    return stmt->run();
}

// Opens `file` for the long-lived use of one process and brings its schema to
// `version` once. A file already at `version` (or newer) runs no schema statement
// at all; otherwise the file is switched to write-ahead logging and `migrate`
// runs inside one IMMEDIATE transaction, re-checked there (another process may
// have migrated meanwhile), and the version is stamped in the same commit.
// `busy` is how long any step waits for another process's lock.
DbResult<Connection> open_versioned(const std::filesystem::path& file, std::int64_t version,
                                    DbResult<void> (*migrate)(Connection&), std::chrono::milliseconds busy);

// SQLite's result codes that mean "another connection holds the lock".
bool is_busy(const DbError& error);

// SQLite's result codes that mean "this file is not a usable database".
bool is_corrupt(const DbError& error);

}  // namespace quill::sqlite
