#pragma once
// The per-perch spool `<roost>/<id>/spool.db` of a state directory: messages
// that did not reach their perch over TCP, and deferred messages. A `Spool` is
// one open connection for every operation a process makes on one perch's spool;
// each free function below opens the spool for its one operation. Both reach it
// only through the state directory.
//
// A stored message is on disk when the store returns (its commit syncs the log);
// a claim only has to survive the death of its process, so it does not sync.
//
// A stored message is handed out at most once: every drain claims its rows inside
// one IMMEDIATE transaction and only with an update that succeeds while the row
// is still waiting, so two readers of one spool (a `poll` and a hook) never both
// get a row. A row goes back to waiting only from the reader that claimed it
// (put_back), so a message that could not be passed on keeps its place ahead of
// those that came after it.
//
// Every read hands out rows, sender and body apart as they are stored, so no
// reader has to parse a message's text to learn who sent it.
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db_error.h"
#include "common/sqlite.h"
#include "common/state_dir.h"
#include "platform/disk.h"

namespace quill {

struct SpoolRow {
    std::int64_t id = 0;
    std::string from_id;
    std::string body;
    std::int64_t created_at = 0;
    bool operator==(const SpoolRow&) const = default;
};

// Which waiting rows a read takes: all of them (the hooks), or only those not
// deferred (`poll` and the listeners, which leave deferred rows to the hooks).
enum class Waiting { All, NotDeferred };

class Spool {
public:
    // Opens (creating folder, file, table and indexes when missing) the spool of
    // `id` in `state`'s roost, `id` a non-empty id of letters, digits, '-' and '_'
    // only; any other id is refused with code 0 and "Invalid perch id: <id>", and
    // no perch folder is created.
    static DbResult<Spool> open(const StateDir& state, std::string_view id);

    const std::string& id() const { return id_; }
    // For tests, which ask SQLite how the spool's statements run.
    sqlite::Connection& connection() { return db_; }

    // Stores one waiting message, then writes the perch's `.has-messages` marker
    // (a marker that cannot be written does not fail the call). Deferred rows are
    // left for the hooks, never printed by `poll`. Every store and put_back first
    // removes the perch's nothing-waiting hint (common/spool_hint.h) inside its
    // write transaction, and fails when it cannot.
    DbResult<void> store(std::string_view from, std::string_view body, bool deferred = false);
    // As store, calling `acknowledge` once the row is written but not yet
    // committed, waiting for the lock no longer than `deadline`, and committing
    // only when `acknowledge` returns true. True: stored and acknowledged. A commit
    // refused after the acknowledgement is tried again and the message stored anew,
    // so an error after `acknowledge` returned true means the message was taken and
    // could not be kept: the caller says so, as nobody else holds it.
    DbResult<bool> store_acknowledged_by(std::string_view from, std::string_view body,
                                         std::chrono::steady_clock::time_point deadline,
                                         const std::function<bool()>& acknowledge);

    DbResult<std::int64_t> pending_count(Waiting which);
    DbResult<std::vector<SpoolRow>> peek_all();
    // The waiting rows of `which`, oldest first, without claiming them (expired
    // rows are deleted first).
    DbResult<std::vector<SpoolRow>> peek(Waiting which);
    // Claims and hands out the oldest waiting row of `which`, if any; its id is
    // what put_back takes.
    DbResult<std::optional<SpoolRow>> take_one(Waiting which);
    // Makes a row this connection's caller took, and could not pass on, wait again
    // in its own place. A row not claimed (or already deleted) is left alone.
    DbResult<void> put_back(std::int64_t row_id);
    // Stores a message that a reader took and could not pass on, when its row is
    // not at hand (it came over TCP, or the reader has only what a poll printed):
    // it waits again ahead of every row, so the next read hands it out first.
    // Synced, and the hint withdrawn and marker written, as put_back does. The id
    // of its row.
    DbResult<std::int64_t> store_ahead(std::string_view from, std::string_view body);
    // Keeps a message that must not be handed out again (a reader gave up on it):
    // a row set aside, as an unreadable one is, that stays in the file for
    // whoever looks. Synced. The id of its row.
    DbResult<std::int64_t> store_set_aside(std::string_view from, std::string_view body);
    DbResult<std::vector<std::int64_t>> mark_delivered(const std::vector<std::int64_t>& ids);
    // Writes the perch's "nothing waiting" hint (common/spool_hint.h) when no row
    // waits, counted under the write lock. False, and no hint, when a row waits or
    // another process holds the lock (never waited for).
    DbResult<bool> note_nothing_waiting();

private:
    Spool(sqlite::Connection db, std::string id, std::filesystem::path dir, platform::Disk& disk)
        : db_(std::move(db)), id_(std::move(id)), dir_(std::move(dir)), disk_(&disk) {}
    DbResult<sqlite::Statement*> statement(const char* sql);
    DbResult<void> sync(sqlite::Connection::Sync mode);
    DbResult<std::vector<SpoolRow>> read_rows(const char* sql, bool one, std::vector<std::int64_t>& unreadable);
    DbResult<void> purge();  // deletes expired rows, delivered or not
    DbResult<void> set_aside(const std::vector<std::int64_t>& rows);
    DbResult<bool> claim(std::int64_t row_id);
    DbResult<void> insert(std::string_view from, std::string_view body, bool deferred);
    // Inside a write transaction: a row ahead of every other, waiting (0) or set
    // aside (-1); its id.
    DbResult<std::int64_t> insert_ahead(std::string_view from, std::string_view body, std::int64_t delivered);
    // Inside a write transaction, before any change that makes a row wait.
    DbResult<void> withdraw_hint();
    void touch_marker() const;

    sqlite::Connection db_;
    std::string id_;
    std::filesystem::path dir_;  // <roost>/<id>
    // The state directory's Disk: the marker and the hint beside the database go
    // through it (SQLite opens the database and its log itself).
    platform::Disk* disk_;
    // Prepared once, run as often as the process needs: keyed by the SQL's address
    // (every statement is one of spool_sql's constants). A deque, so that adding
    // one never moves those already handed out.
    std::deque<std::pair<const char*, sqlite::Statement>> statements_;
    std::optional<sqlite::Connection::Sync> sync_;
};

// Stores one waiting message (deferred = 0) in the spool of `target` in
// `state`'s roost and then writes the perch's `.has-messages` marker. `from` may
// be empty (an anonymous message). The marker goes beside the database, in
// `<roost>/<target>/`; a failed insert writes none, and a marker that cannot be
// written does not fail the call.
DbResult<void> spool_message(const StateDir& state, std::string_view target, std::string_view from,
                             std::string_view body);

// As spool_message with deferred = 1: left for the hooks, never printed by `poll`.
DbResult<void> spool_message_deferred(const StateDir& state, std::string_view target, std::string_view from,
                                      std::string_view body);

// As spool_message, for a caller that must acknowledge the message to its sender
// and may do so only until `deadline`: the spool's lock is waited for no longer
// than that, and `acknowledge` is called once the row is written but not yet
// committed. The row is committed only when it returns true, otherwise rolled
// back. A store that fails is never acknowledged (the sender keeps the message),
// and an acknowledged one is lost only if the process dies before the commit.
// True: stored and acknowledged.
DbResult<bool> spool_message_acknowledged_by(const StateDir& state, std::string_view target, std::string_view from,
                                             std::string_view body, std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& acknowledge);

// ---- reading and draining ----------------------------------------------------
// A row is pending while it is not delivered and not expired (ttl_seconds > 0 and
// created_at + ttl_seconds < now).

// Counts pending rows, deferred ones included; deletes nothing.
DbResult<std::int64_t> pending_count(const StateDir& state, std::string_view id);

// The undelivered rows, oldest first, without claiming them (expired rows are
// deleted first). To hand them out, claim them with mark_delivered.
DbResult<std::vector<SpoolRow>> peek_all(const StateDir& state, std::string_view id);

// Marks the listed rows delivered in one transaction and returns the ids that
// this call claimed (those still waiting until now), in list order. A caller
// that peeked hands out only the returned ids: another reader has the others.
// An empty list touches nothing.
DbResult<std::vector<std::int64_t>> mark_delivered(const StateDir& state, std::string_view id,
                                                   const std::vector<std::int64_t>& ids);

}  // namespace quill
