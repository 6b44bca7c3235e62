// Counting, looking at, draining and marking spooled messages.
#include <cstdio>
#include <utility>

#include "common/protocol.h"
#include "common/spool.h"
#include "common/spool_sql.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

DbResult<std::int64_t> count(std::string_view id, const fs::path& base_dir, const char* sql) {
    auto connection = open_spool(id, base_dir);
    if (!connection) return std::unexpected(connection.error());
    auto stmt = connection->prepare(sql);
    if (!stmt) return std::unexpected(stmt.error());
    stmt->bind(1, now_epoch_secs());
    auto row = stmt->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::int64_t{0};
    return stmt->int64_at(0);
}

// Sets aside the rows that did not read, saying so once for each.
DbResult<void> set_aside(sqlite::Connection& connection, std::string_view id, const std::vector<std::int64_t>& rows) {
    for (const std::int64_t row_id : rows) {
        auto changed = sqlite::execute(connection, spool_sql::SET_ASIDE, row_id);
        if (!changed) return std::unexpected(changed.error());
        if (*changed == 1)
            std::fprintf(stderr, "quill: message %lld in the spool of %.*s is not text; set aside\n",
                         static_cast<long long>(row_id), static_cast<int>(id.size()), id.data());
    }
    return {};
}

DbResult<bool> claim(sqlite::Connection& connection, std::int64_t row_id) {
    auto changed = sqlite::execute(connection, spool_sql::CLAIM, row_id);
    if (!changed) return std::unexpected(changed.error());
    return *changed == 1;
}

// One drain: under the write lock, delete expired rows, select, claim each
// selected row and keep the texts of those claimed. Nothing is claimed unless
// the whole transaction commits, so a failure loses no message.
DbResult<std::vector<std::string>> drain(std::string_view id, const fs::path& base_dir, const char* select_sql,
                                         bool one = false) {
    auto connection = open_spool(id, base_dir);
    if (!connection) return std::unexpected(connection.error());
    auto tx = sqlite::Transaction::begin_immediate(*connection);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = purge_expired(*connection); !r) return std::unexpected(r.error());

    struct Row {
        std::int64_t id;
        std::string text;
    };
    std::vector<Row> rows;
    std::vector<std::int64_t> unreadable;
    {
        auto stmt = connection->prepare(select_sql);
        if (!stmt) return std::unexpected(stmt.error());
        for (;;) {
            auto more = stmt->step();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto row_id = stmt->int64_at(0);
            if (!row_id) return std::unexpected(row_id.error());
            auto from = stmt->text_at(1);
            auto body = stmt->text_at(2);
            if (!from || !body) {
                unreadable.push_back(*row_id);
                continue;
            }
            rows.push_back(Row{*row_id, drained_text(*from, *body)});
            // A one-row drain stops at the first row it can hand out.
            if (one) break;
        }
    }
    if (auto r = set_aside(*connection, id, unreadable); !r) return std::unexpected(r.error());
    std::vector<std::string> texts;
    texts.reserve(rows.size());
    for (auto& row : rows) {
        auto claimed = claim(*connection, row.id);
        if (!claimed) return std::unexpected(claimed.error());
        if (*claimed) texts.push_back(std::move(row.text));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return texts;
}

DbResult<std::optional<std::string>> drain_first(std::string_view id, const fs::path& base_dir,
                                                 const char* select_sql) {
    auto texts = drain(id, base_dir, select_sql, /*one=*/true);
    if (!texts) return std::unexpected(texts.error());
    if (texts->empty()) return std::optional<std::string>{};
    return std::optional<std::string>{std::move(texts->front())};
}

}  // namespace

std::string drained_text(std::string_view from_id, std::string_view body) {
    if (from_id.empty()) return std::string(body);
    std::string text;
    text.reserve(REPLY_TO_PREFIX.size() + from_id.size() + 1 + body.size());
    text += REPLY_TO_PREFIX;
    text += from_id;
    text += '\n';
    text += body;
    return text;
}

DbResult<std::int64_t> pending_count(std::string_view id, const fs::path& base_dir) {
    return count(id, base_dir, spool_sql::COUNT);
}

DbResult<std::int64_t> pending_count_non_deferred(std::string_view id, const fs::path& base_dir) {
    return count(id, base_dir, spool_sql::COUNT_NON_DEFERRED);
}

DbResult<void> purge_expired(sqlite::Connection& connection) {
    if (auto r = sqlite::execute(connection, spool_sql::PURGE, now_epoch_secs()); !r)
        return std::unexpected(r.error());
    return {};
}

DbResult<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& base_dir) {
    auto connection = open_spool(id, base_dir);
    if (!connection) return std::unexpected(connection.error());
    if (auto r = purge_expired(*connection); !r) return std::unexpected(r.error());
    auto stmt = connection->prepare(spool_sql::PEEK);
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<SpoolRow> rows;
    std::vector<std::int64_t> unreadable;
    for (;;) {
        auto more = stmt->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto row_id = stmt->int64_at(0);
        auto from = stmt->text_at(1);
        auto body = stmt->text_at(2);
        auto created = stmt->int64_at(3);
        if (!row_id) return std::unexpected(row_id.error());
        if (!from || !body || !created) {
            unreadable.push_back(*row_id);
            continue;
        }
        rows.push_back(SpoolRow{*row_id, std::move(*from), std::move(*body), *created});
    }
    *stmt = sqlite::Statement{};
    if (!unreadable.empty()) {
        auto tx = sqlite::Transaction::begin_immediate(*connection);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = set_aside(*connection, id, unreadable); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    return rows;
}

DbResult<std::vector<std::string>> drain_all(std::string_view id, const fs::path& base_dir) {
    return drain(id, base_dir, spool_sql::SELECT_ALL);
}

DbResult<std::vector<std::string>> drain_non_deferred(std::string_view id, const fs::path& base_dir) {
    return drain(id, base_dir, spool_sql::SELECT_NON_DEFERRED);
}

// The one-row drains read past unreadable rows, so they use the unlimited select.
DbResult<std::optional<std::string>> drain_one(std::string_view id, const fs::path& base_dir) {
    return drain_first(id, base_dir, spool_sql::SELECT_ALL);
}

DbResult<std::optional<std::string>> drain_one_non_deferred(std::string_view id, const fs::path& base_dir) {
    return drain_first(id, base_dir, spool_sql::SELECT_NON_DEFERRED);
}

DbResult<std::vector<std::int64_t>> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids,
                                                   const fs::path& base_dir) {
    std::vector<std::int64_t> claimed_ids;
    if (ids.empty()) return claimed_ids;
    auto connection = open_spool(id, base_dir);
    if (!connection) return std::unexpected(connection.error());
    auto tx = sqlite::Transaction::begin_immediate(*connection);
    if (!tx) return std::unexpected(tx.error());
    for (const std::int64_t row_id : ids) {
        auto claimed = claim(*connection, row_id);
        if (!claimed) return std::unexpected(claimed.error());
        if (*claimed) claimed_ids.push_back(row_id);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return claimed_ids;
}

DbResult<void> respool_drained_text(std::string_view id, std::string_view text, const fs::path& base_dir,
                                    bool deferred) {
    const WireParts parts = split_sender_line(text);
    return deferred ? spool_message_deferred(id, parts.from, parts.body, base_dir)
                    : spool_message(id, parts.from, parts.body, base_dir);
}

}  // namespace quill
