// Opening a spool and storing messages in it.
#include "common/spool.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "common/id_validate.h"
#include "common/roost.h"
#include "common/spool_sql.h"
#include "common/stop.h"
#include "platform/safe_file.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

// Many senders may store into one spool at once (every agent writing to one that
// is away): a sender waits its turn this long rather than fail the send.
constexpr auto kBusyTimeout = std::chrono::milliseconds(30000);

// The marker sits beside the database that holds the message; never written
// through a link.
void touch_marker(const fs::path& base_dir, std::string_view target) {
    (void)platform::touch_file_nofollow(base_dir / std::string(target) / ".has-messages");
}

DbResult<void> insert(std::string_view target, std::string_view from, std::string_view body,
                      const fs::path& base_dir, bool deferred, const std::function<void()>* before_commit = nullptr) {
    auto connection = open_spool(target, base_dir);
    if (!connection) return std::unexpected(connection.error());
    const std::int64_t now = now_epoch_secs();
    const char* sql = deferred ? spool_sql::INSERT_DEFERRED : spool_sql::INSERT;
    if (before_commit != nullptr) {
        auto tx = sqlite::Transaction::begin_immediate(*connection);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = sqlite::execute(*connection, sql, from, body, now, std::int64_t{0}); !r)
            return std::unexpected(r.error());
        (*before_commit)();
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    } else if (auto r = sqlite::execute(*connection, sql, from, body, now, std::int64_t{0}); !r) {
        return std::unexpected(r.error());
    }
    touch_marker(base_dir, target);
    return {};
}

}  // namespace

DbResult<bool> spool_message_acknowledged_by(std::string_view target, std::string_view from, std::string_view body,
                                             const fs::path& base_dir, std::chrono::steady_clock::time_point deadline,
                                             const std::function<bool()>& acknowledge) {
    auto connection = open_spool(target, base_dir);
    if (!connection) return std::unexpected(connection.error());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto r = connection->set_busy_timeout(std::max(left, std::chrono::milliseconds(0))); !r)
        return std::unexpected(r.error());
    const std::int64_t now = now_epoch_secs();
    auto tx = sqlite::Transaction::begin_immediate(*connection);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = sqlite::execute(*connection, spool_sql::INSERT, from, body, now, std::int64_t{0}); !r)
        return std::unexpected(r.error());
    if (!acknowledge()) return false;  // rolled back as `tx` ends
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    touch_marker(base_dir, target);
    return true;
}

DbResult<sqlite::Connection> open_spool(std::string_view id, const fs::path& base_dir) {
    if (!has_perch_id_chars(id)) return std::unexpected(DbError{0, "Invalid perch id: " + std::string(id)});
    const fs::path dir = base_dir / std::string(id);
    if (auto made = ensure_dir(dir); !made) return std::unexpected(DbError{0, made.error()});
    // A perch folder that is a link, or another user's, would put the messages
    // (and the marker) wherever it points.
    if (!platform::is_own_plain_dir(dir))
        return std::unexpected(DbError{0, fmt::format("perch folder {} is a symbolic link or not ours", dir.string())});

    auto connection = sqlite::Connection::open(dir / "spool.db");
    if (!connection) return connection;
    // The busy timeout goes first: switching a fresh file to WAL takes a lock, and
    // without a timeout a process that meets another one there fails at once.
    if (auto r = connection->set_busy_timeout(kBusyTimeout); !r) return std::unexpected(r.error());
    if (auto r = connection->exec_retrying_busy("PRAGMA journal_mode=WAL", kBusyTimeout); !r)
        return std::unexpected(r.error());
    if (auto r = connection->exec_retrying_busy(spool_sql::CREATE_TABLE, kBusyTimeout); !r)
        return std::unexpected(r.error());
    for (const char* sql : spool_sql::MIGRATIONS) (void)connection->exec_retrying_busy(sql, kBusyTimeout);
    for (const char* sql : spool_sql::INDEXES)
        if (auto r = connection->exec_retrying_busy(sql, kBusyTimeout); !r) return std::unexpected(r.error());
    return connection;
}

DbResult<void> spool_message(std::string_view target, std::string_view from, std::string_view body,
                             const fs::path& base_dir) {
    return insert(target, from, body, base_dir, false);
}

DbResult<void> spool_message_deferred(std::string_view target, std::string_view from, std::string_view body,
                                      const fs::path& base_dir) {
    return insert(target, from, body, base_dir, true);
}

DbResult<void> spool_message_acknowledged(std::string_view target, std::string_view from, std::string_view body,
                                          const fs::path& base_dir, const std::function<void()>& before_commit) {
    return insert(target, from, body, base_dir, false, &before_commit);
}

std::int64_t now_epoch_secs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) stop("System clock before UNIX epoch");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

void touch_has_messages(std::string_view id) {
    try {
        (void)platform::touch_file_nofollow(roost::perch_dir(id) / ".has-messages");
    } catch (const Stop&) {
        // No state folder to mark; the message itself is stored.
    }
}

}  // namespace quill
