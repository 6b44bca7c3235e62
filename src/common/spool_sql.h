#pragma once
// The spool's SQL, in one place so that its schema and its reading statements
// stay in step (every reading statement names the condition of the partial index
// it relies on) and so that tests can ask SQLite how it runs them.
namespace quill::spool_sql {

inline constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
    "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0, "
    "delivered INTEGER NOT NULL DEFAULT 0, deferred INTEGER NOT NULL DEFAULT 0)";

// The schema's version, kept in the file's user_version: a spool at this version
// runs no schema statement when it is opened. Older spools (and new files) are
// brought to it once.
inline constexpr long long SCHEMA_VERSION = 1;

struct Migration {
    const char* column;
    const char* sql;
};
// Spools made before these columns existed gain them.
inline constexpr Migration MIGRATIONS[] = {
    {"delivered", "ALTER TABLE messages ADD COLUMN delivered INTEGER NOT NULL DEFAULT 0"},
    {"deferred", "ALTER TABLE messages ADD COLUMN deferred INTEGER NOT NULL DEFAULT 0"},
};

// Delivered rows stay in the file for good, so the readers must not pay for them:
// the pending rows and the rows that can expire each have a partial index.
inline constexpr const char* INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS messages_pending ON messages(id) WHERE delivered = 0",
    "CREATE INDEX IF NOT EXISTS messages_expiring ON messages(id) WHERE ttl_seconds > 0",
};

inline constexpr const char* INSERT =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 0)";
inline constexpr const char* INSERT_DEFERRED =
    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) VALUES (?1, ?2, ?3, ?4, 1)";

// A row made to stand ahead of every other one takes the id below the smallest in
// the file (delivered rows included), which no row holds.
inline constexpr const char* ID_AHEAD = "SELECT COALESCE(MIN(id), 1) - 1 FROM messages";
inline constexpr const char* INSERT_AT =
    "INSERT INTO messages (id, from_id, body, created_at, ttl_seconds, delivered, deferred) "
    "VALUES (?1, ?2, ?3, ?4, 0, ?5, 0)";

inline constexpr const char* PURGE = "DELETE FROM messages WHERE ttl_seconds > 0 AND created_at + ttl_seconds < ?1";
inline constexpr const char* COUNT =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
inline constexpr const char* COUNT_NON_DEFERRED =
    "SELECT COUNT(*) FROM messages WHERE delivered = 0 AND deferred = 0 "
    "AND (ttl_seconds <= 0 OR created_at + ttl_seconds >= ?1)";
// Every row reader selects the same columns: id, from_id, body, created_at.
inline constexpr const char* SELECT_ALL =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 ORDER BY id ASC";
inline constexpr const char* SELECT_NON_DEFERRED =
    "SELECT id, from_id, body, created_at FROM messages WHERE delivered = 0 AND deferred = 0 ORDER BY id ASC";
// Succeeds only for a row still waiting: the caller that changed it owns it.
inline constexpr const char* CLAIM = "UPDATE messages SET delivered = 1 WHERE id = ?1 AND delivered = 0";

// Undoes a claim whose message could not be passed on: the row waits again under
// its own id, ahead of every message stored after it.
inline constexpr const char* PUT_BACK = "UPDATE messages SET delivered = 0 WHERE id = ?1 AND delivered = 1";

// A row that cannot be read as text (a sender or body stored as another type)
// is set aside for good, so it no longer blocks the rows after it. It stays in the
// file for whoever wants to look at it.
inline constexpr const char* SET_ASIDE = "UPDATE messages SET delivered = -1 WHERE id = ?1 AND delivered = 0";

// The statements that read pending rows, which must use `messages_pending`.
inline constexpr const char* PENDING_READS[] = {COUNT, COUNT_NON_DEFERRED, SELECT_ALL, SELECT_NON_DEFERRED};

}  // namespace quill::spool_sql
